// How long the other commands take while the model server is slow: the real program on its
// loopback browser host against a model server on the loopback interface whose embeddings answer
// only after a delay. A note is saved every 300 ms for a while (what autosave does while the user
// types), then settings_get, open_tasks_widget and ping are timed, and the same commands with no
// save before them. Prints each time before and after the saves, their ratio, and how many
// embedding requests reached the server.
//
//   node bench/model-server/run.mjs [--delay-ms 8000] [--saves 20] [--every-ms 300]
import { createServer } from 'node:http';
import { option, sleep, startProgram } from '../ui-common.mjs';

const delayMs = option('--delay-ms', 8000);
const saves = option('--saves', 20);
const everyMs = option('--every-ms', 300);

let embeddings = 0;
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    if (req.url === '/api/tags') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ models: [{ name: 'nomic-embed-text:latest' }] }));
      return;
    }
    if (req.url === '/api/embeddings') {
      embeddings += 1;
      const timer = setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ embedding: [0.1, 0.2, 0.3] }));
      }, delayMs);
      res.on('close', () => clearTimeout(timer));
      return;
    }
    res.writeHead(404);
    res.end();
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const modelUrl = `http://127.0.0.1:${server.address().port}`;

const program = await startProgram({ env: { ORVIX_OLLAMA_URL: modelUrl } });
const timed = async (cmd, args) => {
  const start = performance.now();
  await program.invoke(cmd, args);
  return performance.now() - start;
};
// The three at once, each timed from its own call to its answer.
const timeAll = async () => {
  const [settings, widget, ping] = await Promise.all([
    timed('settings_get'),
    timed('open_tasks_widget'),
    timed('ping'),
  ]);
  return { settings_get: settings, open_tasks_widget: widget, ping };
};

try {
  // Warm: the first call of each opens what it needs.
  await timeAll();
  const quiet = await timeAll();

  const workspace = await program.invoke('workspace_active');
  let note = await program.invoke('note_save', {
    args: { title: 'Typing', body: 'a', workspace_id: workspace.id },
  });
  for (let i = 1; i < saves; i++) {
    await sleep(everyMs);
    note = await program.invoke('note_save', {
      args: { id: note.id, title: 'Typing', body: 'a'.repeat(i + 1), workspace_id: workspace.id },
    });
  }
  const busy = await timeAll();

  console.log(
    `embeddings answer after ${delayMs} ms; ${saves} saves of one note, ${everyMs} ms apart`,
  );
  for (const cmd of Object.keys(quiet)) {
    const ratio = busy[cmd] / quiet[cmd];
    console.log(
      `${cmd.padEnd(18)} quiet ${quiet[cmd].toFixed(1).padStart(9)} ms   after the saves ${busy[cmd]
        .toFixed(1)
        .padStart(9)} ms   ratio ${ratio.toFixed(1)}`,
    );
  }
  console.log(`embedding requests received: ${embeddings}`);
} finally {
  await program.stop();
  server.closeAllConnections();
  server.close();
}
