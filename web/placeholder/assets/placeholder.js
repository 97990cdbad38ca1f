// Stand-in page until the interface lands: asks the program for "ping" over whichever bridge the
// host offers (the desktop's script message handler, or the loopback host's WebSocket).
const answer = document.getElementById('answer');
const show = (text) => { answer.textContent = text; };
const request = JSON.stringify({ id: 1, cmd: 'ping' });
const settle = (reply) => {
  const message = typeof reply === 'string' ? JSON.parse(reply) : reply;
  show(message.ok ? JSON.stringify(message.value) : 'error: ' + message.error);
};
window.__orvixDeliver = () => {};
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvix) {
  window.webkit.messageHandlers.orvix.postMessage(request).then(settle, (e) => show(String(e)));
} else {
  const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ipc/ws');
  socket.onopen = () => socket.send(request);
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.id === 1) settle(message);
  };
  socket.onerror = () => show('no connection to the program');
}
