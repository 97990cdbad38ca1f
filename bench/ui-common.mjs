// What the browser benchmarks under bench/ui-* share: the real program on its loopback browser
// host in directories of its own, its command client, Debian's headless Chromium, and a few small
// helpers.
//
// ORVIX_BINARY picks the program (default build/release/app/orvix), ORVIX_CHROMIUM the browser
// (default /usr/bin/chromium). playwright-core comes from web/node_modules.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { Agent, request } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = fileURLToPath(new URL('../', import.meta.url));
const require = createRequire(join(root, 'web/package.json'));
export const { chromium } = require('playwright-core');

export const binary = process.env.ORVIX_BINARY || join(root, 'build/release/app/orvix');
export const chromiumPath = process.env.ORVIX_CHROMIUM || '/usr/bin/chromium';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// The number after `name` on the command line, or `fallback` when the flag or its value is missing.
export function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && process.argv[i + 1] ? Number(process.argv[i + 1]) : fallback;
}

// An init script for pages of the program: the quick tour counts as seen, so it never opens.
export const skipTour = () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1');

export const launchChromium = () =>
  chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
  });

// Starts the program and waits until it has written web-host.json. Answers
//   host     the parsed web-host.json (url, port, token);
//   origin   the host's address without a trailing slash;
//   pageUrl  the page address with the token (a page keeps it for its tab; another tab of the
//            same context opens `${origin}/...#token=${host.token}`);
//   invoke   a command call over POST /ipc/invoke, resolving with the command's value;
//   stop     ends the program and removes its directories;
//   pid      the program's process id.
// The program is also ended, and its directories removed, if the script exits without `stop`.
// `env` adds to or replaces the program's environment (ORVIX_OLLAMA_URL, say).
export async function startProgram({ env = {} } = {}) {
  const identifier = JSON.parse(readFileSync(join(root, 'config/app.json'), 'utf8')).identifier;
  const dir = mkdtempSync(join(tmpdir(), 'orvix-bench-'));
  const dataDir = join(dir, 'data', identifier);
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(join(dir, 'run'), { mode: 0o700 });
  const child = spawn(binary, [], {
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: dir,
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_RUNTIME_DIR: join(dir, 'run'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      ORVIX_HOST: 'web',
      ORVIX_OLLAMA_URL: 'http://127.0.0.1:9',
      SDL_AUDIODRIVER: 'dummy',
      NO_COLOR: '1',
      ...env,
    },
    stdio: 'ignore',
  });
  let exited = false;
  child.on('exit', () => (exited = true));
  const leftover = () => {
    if (!exited) child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  };
  process.on('exit', leftover);

  let host = null;
  const deadline = Date.now() + 60_000;
  while (!host) {
    if (exited) throw new Error(`${binary} ended before it listened`);
    if (Date.now() > deadline) throw new Error(`${binary} wrote no web-host.json`);
    try {
      const written = JSON.parse(readFileSync(join(dataDir, 'web-host.json'), 'utf8'));
      if (written.url && written.token) host = written;
    } catch {
      // not written yet
    }
    if (!host) await sleep(50);
  }

  const agent = new Agent({ keepAlive: true, maxSockets: 8 });
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify({ cmd, args, label: 'main' });
      const req = request(
        {
          host: '127.0.0.1',
          port: host.port,
          path: '/ipc/invoke',
          method: 'POST',
          agent,
          headers: {
            Authorization: `Bearer ${host.token}`,
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
          },
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (chunk) => (text += chunk));
          res.on('end', () => {
            const reply = JSON.parse(text);
            if (reply.ok) resolve(reply.value);
            else reject(new Error(`${cmd}: ${JSON.stringify(reply.error)}`));
          });
        },
      );
      req.on('error', reject);
      req.end(body);
    });

  const origin = host.url.replace(/\/$/, '');
  const stop = async () => {
    agent.destroy();
    if (!exited) child.kill('SIGTERM');
    for (let i = 0; i < 300 && !exited; i++) await sleep(100);
    if (!exited) child.kill('SIGKILL');
    process.off('exit', leftover);
    rmSync(dir, { recursive: true, force: true });
  };
  return { host, origin, pageUrl: `${origin}/?token=${host.token}`, invoke, stop, pid: child.pid };
}
