// What requests without the token cost the browser host: the real program on its loopback browser
// host while another process opens many connections at once, each sending a large
// POST /ipc/invoke that carries no token. Prints the program's resident memory before and at its
// peak during the flood, the CPU time it spent, what each connection was answered, and how long
// calls of the user's made meanwhile took, with the ratios of the peak to the memory before and
// of the slowest call to one made in quiet.
//
//   node bench/web-refusals/run.mjs [--connections 60] [--mb 8] [--rounds 1] [--blind 1]
//
// A flooding connection sends its body as fast as the program takes it and stops once an answer
// has come, as browsers and curl do; with --blind 1 it goes on to the end of its body whatever
// came.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { fileURLToPath } from 'node:url';
import { binary, median, option, sleep, startProgram } from '../ui-common.mjs';

if (process.argv[2] === '--flood') {
  const [port, connections, size, rounds, blind] = process.argv.slice(3).map(Number);
  const outcomes = [];
  for (let round = 0; round < rounds; round++) {
    outcomes.push(...(await Promise.all(Array.from({ length: connections }, () => refused(port, size, blind === 1)))));
  }
  process.send({ outcomes }, () => process.exit(0));
} else {
  await main();
}

// One connection sending its request without the token; what it was answered and when.
function refused(port, size, blind) {
  const body = Buffer.alloc(64 * 1024, 'x');
  return new Promise((resolve) => {
    const start = performance.now();
    const socket = connect({ host: '127.0.0.1', port });
    let text = '';
    let answeredMs = null;
    let sent = 0;
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      const status = /^HTTP\/1\.[01] (\d{3})/.exec(text)?.[1] ?? 'none';
      resolve({ status, answeredMs, how, sent, endedMs: performance.now() - start });
    };
    const timer = setTimeout(() => finish('timeout'), 60_000);
    const pump = () => {
      while (sent < size && (blind || answeredMs === null) && !done) {
        const piece = body.subarray(0, Math.min(body.length, size - sent));
        sent += piece.length;
        if (!socket.write(piece)) return socket.once('drain', pump);
      }
      if (!done) socket.end();
    };
    socket.on('connect', () => {
      socket.write(
        `POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
          `Content-Length: ${size}\r\n\r\n`,
      );
      pump();
    });
    socket.on('data', (piece) => {
      text += piece;
      if (answeredMs === null && text.includes('\r\n\r\n')) answeredMs = performance.now() - start;
    });
    socket.on('error', (e) => finish(e.code ?? 'error'));
    socket.on('close', () => finish('closed'));
  });
}

async function main() {
  const connections = option('--connections', 60);
  const megabytes = option('--mb', 8);
  const rounds = option('--rounds', 1);
  const blind = option('--blind', 0) === 1;
  const size = Math.round(megabytes * 1_000_000);
  const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

  const program = await startProgram();
  const { port, token } = program.host;

  // The program's resident memory now and at its highest so far, in MB.
  const memory = () => {
    const status = readFileSync(`/proc/${program.pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]) / 1024;
    return { rss: field('VmRSS'), hwm: field('VmHWM') };
  };
  // The program's user and system time so far, in seconds.
  const cpu = () => {
    const stat = readFileSync(`/proc/${program.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / ticks;
  };

  // One call of the user's on a connection of its own; its answer time in ms, or null.
  const call = () =>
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
      const timer = setTimeout(() => done(null), 30_000);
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

  try {
    await call(); // warm
    const quietCalls = [];
    for (let i = 0; i < 5; i++) quietCalls.push(await call());
    const quiet = median(quietCalls.filter((t) => t !== null));
    await sleep(500);
    const before = memory();

    let peak = before.rss;
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, memory().rss);
      } catch {
        // the program has gone
      }
    }, 10);
    const cpuBefore = cpu();
    const startedAt = performance.now();
    const flooder = spawn(
      process.execPath,
      [fileURLToPath(import.meta.url), '--flood', String(port), String(connections), String(size),
        String(rounds), blind ? '1' : '0'],
      { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] },
    );
    const flooded = new Promise((resolve, reject) => {
      flooder.on('message', (m) => resolve(m.outcomes));
      flooder.on('exit', (code) => code !== 0 && reject(new Error(`the flood ended with ${code}`)));
    });
    // Calls of the user's, one every 250 ms while the flood lasts.
    const userCalls = [];
    let flooding = true;
    void flooded.finally(() => (flooding = false));
    await sleep(100);
    while (flooding) {
      userCalls.push(await call());
      await sleep(250);
    }
    const outcomes = await flooded;
    const elapsedS = (performance.now() - startedAt) / 1000;
    const cpuS = cpu() - cpuBefore;
    clearInterval(sampler);
    const after = memory();
    peak = Math.max(peak, after.rss);

    const count = (key) => {
      const counts = new Map();
      for (const o of outcomes) counts.set(o[key], (counts.get(o[key]) ?? 0) + 1);
      return [...counts].map(([k, n]) => `${k} x${n}`).join(', ');
    };
    const answered = outcomes.filter((o) => o.answeredMs !== null).map((o) => o.answeredMs);
    const sentMb = outcomes.reduce((sum, o) => sum + o.sent, 0) / 1e6;
    const worstUser = userCalls.includes(null) ? null : Math.max(...userCalls);

    console.log(`program: ${binary}`);
    console.log(`${rounds} round(s) of ${connections} connections, each a POST /ipc/invoke of ${megabytes} MB` +
      ` without the token, ${blind ? 'sent whole whatever the answer' : 'sent until answered'}`);
    console.log(`answers: ${count('status')}; connections ended by: ${count('how')}`);
    if (answered.length) {
      console.log(`answered after ${median(answered).toFixed(1)} ms (median), ` +
        `${Math.max(...answered).toFixed(1)} ms (slowest); connections over after ` +
        `${median(outcomes.map((o) => o.endedMs)).toFixed(0)} ms (median)`);
    }
    console.log(`bytes the clients handed to their sockets: ${sentMb.toFixed(1)} MB in all`);
    console.log(`resident memory: ${before.rss.toFixed(1)} MB before, ${peak.toFixed(1)} MB at the peak ` +
      `(${(peak / before.rss).toFixed(2)} x), ${after.rss.toFixed(1)} MB after; high-water mark ${after.hwm.toFixed(1)} MB`);
    console.log(`CPU: ${cpuS.toFixed(2)} s over ${elapsedS.toFixed(2)} s (${((cpuS / elapsedS) * 100).toFixed(1)} % of one core)`);
    console.log(`${userCalls.length} calls of the user's during the flood: slowest ` +
      `${worstUser === null ? 'no answer' : `${worstUser.toFixed(1)} ms`}, median ` +
      `${median(userCalls.filter((t) => t !== null)).toFixed(1)} ms, against ${quiet.toFixed(1)} ms in quiet` +
      ` (slowest / quiet ${worstUser === null ? '-' : (worstUser / quiet).toFixed(1)} x)`);
  } finally {
    await program.stop();
  }
}
