// What idle connections from another process do to the user of the browser host: the real program
// on its loopback browser host, its descriptor limit lowered (prlimit), while another process holds
// many connections to its port that never send a byte. Measured with no flood, then with the flood
// in place: how long a fresh call of the user's (a new connection, POST /ipc/invoke with the
// token) takes to be answered, and how much CPU time the program spends in a window. With
// --reconnect the flooding process opens a new connection for each one the program closes.
// Prints each figure and the ratios of the flooded run to the quiet one.
//
//   node bench/web-flood/run.mjs [--limit 256] [--connections 600] [--window-s 5] [--reconnect 1]
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { fileURLToPath } from 'node:url';
import { binary, median, option, sleep, startProgram } from '../ui-common.mjs';

// The flooding process: connects `count` times to `port` and holds the connections.
if (process.argv[2] === '--flood') {
  const port = Number(process.argv[3]);
  const count = Number(process.argv[4]);
  const reconnect = process.argv[5] === '1';
  let open = 0;
  let opened = 0;
  const one = () => {
    const socket = connect({ host: '127.0.0.1', port });
    let connected = false;
    socket.on('connect', () => {
      connected = true;
      open += 1;
      opened += 1;
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      if (connected) open -= 1;
      if (reconnect) setTimeout(one, 1);
    });
  };
  for (let i = 0; i < count; i++) one();
  setInterval(() => process.send?.({ open, opened }), 200);
  process.on('message', (m) => m === 'stop' && process.exit(0));
} else {
  await main();
}

async function main() {
  const limit = option('--limit', 256);
  const connections = option('--connections', 600);
  const windowS = option('--window-s', 5);
  const reconnect = option('--reconnect', 0) === 1;
  const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

  const program = await startProgram();
  const { port, token } = program.host;
  execFileSync('prlimit', ['--pid', String(program.pid), `--nofile=${limit}:${limit}`]);

  // The program's user and system time so far, in seconds.
  const cpu = () => {
    const stat = readFileSync(`/proc/${program.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  };

  // One call on a connection of its own; its answer time in ms, or null when none came in time.
  const call = (timeoutMs = 15_000) =>
    new Promise((resolve) => {
      const body = JSON.stringify({ cmd: 'ping', args: {}, label: 'main' });
      const start = performance.now();
      const socket = connect({ host: '127.0.0.1', port });
      let text = '';
      const done = (value) => {
        clearTimeout(timer);
        socket.destroy();
        resolve(value);
      };
      const timer = setTimeout(() => done(null), timeoutMs);
      socket.on('connect', () =>
        socket.write(
          `POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
            `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n` +
            `Connection: close\r\n\r\n${body}`,
        ),
      );
      socket.on('data', (chunk) => {
        text += chunk;
        if (text.includes('"pong"')) done(performance.now() - start);
      });
      socket.on('error', () => done(null));
      socket.on('close', () => done(text.includes('"pong"') ? performance.now() - start : null));
    });

  // The program's CPU time over the window, while a fresh call starts each second; then the
  // calls' answer times (a call may be answered after the window).
  const measure = async () => {
    const before = cpu();
    const calls = [];
    for (let i = 0; i < windowS; i++) {
      calls.push(call());
      await sleep(1000);
    }
    const cpuS = cpu() - before;
    return { times: await Promise.all(calls), cpuS };
  };
  const show = (times) =>
    times.map((t) => (t === null ? 'none' : `${t.toFixed(1)} ms`)).join(', ');
  const worst = (times) => (times.includes(null) ? Infinity : Math.max(...times));

  let flooder = null;
  try {
    await call(); // warm
    const quiet = await measure();

    flooder = spawn(process.execPath, [fileURLToPath(import.meta.url), '--flood', String(port),
      String(connections), reconnect ? '1' : '0'], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] });
    let state = { open: 0, opened: 0 };
    flooder.on('message', (m) => (state = m));
    // Until the flood has connected (the kernel completes connections the program has not taken).
    for (let i = 0; i < 50 && state.opened < connections; i++) await sleep(100);
    await sleep(1000);
    const flooded = await measure();

    console.log(`program: ${binary}`);
    console.log(`descriptor limit ${limit}, ${connections} idle connections` +
      `${reconnect ? ' (each closed one opened again)' : ''}, window ${windowS} s`);
    console.log(`flood: ${state.opened} connections made, ${state.open} open at the end`);
    console.log(`quiet:   fresh calls answered in ${show(quiet.times)}; CPU ${quiet.cpuS.toFixed(2)} s` +
      ` in ${windowS} s (median call ${median(quiet.times.filter((t) => t !== null)).toFixed(1)} ms)`);
    console.log(`flooded: fresh calls answered in ${show(flooded.times)}; CPU ${flooded.cpuS.toFixed(2)} s` +
      ` in ${windowS} s`);
    const w = worst(flooded.times);
    console.log(`worst flooded call / median quiet call: ${w === Infinity ? 'no answer' :
      (w / median(quiet.times)).toFixed(1)}`);
    console.log(`CPU share of one core while flooded: ${(flooded.cpuS / windowS * 100).toFixed(1)} %` +
      ` (quiet ${(quiet.cpuS / windowS * 100).toFixed(1)} %)`);
  } finally {
    flooder?.send('stop');
    flooder?.kill();
    await program.stop();
  }
}
