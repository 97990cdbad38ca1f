// The task list with 1,000 open tasks in the real program, against a bare list of the same rows:
// the time from loading the page to the painted list, and the time from the key press that drops
// a row moved from the keyboard to the paint of the new order. Prints both times and the ratios.
//
//   node bench/ui-tasks/run.mjs [--runs N] [--tasks N]
//
// It starts build/release/app/orvix (ORVIX_BINARY picks another build) on its loopback browser
// host in a temporary directory and drives Debian's Chromium (ORVIX_CHROMIUM picks another).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../../', import.meta.url));
const { chromium } = await import(join(root, 'web/node_modules/playwright-core/index.mjs'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const RUNS = option('--runs', 5);
const TASKS = option('--tasks', 1000);
const binary = process.env.ORVIX_BINARY || join(root, 'build/release/app/orvix');
const identifier = JSON.parse(readFileSync(join(root, 'config/app.json'), 'utf8')).identifier;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// ---- the program -------------------------------------------------------------------------------
const dir = mkdtempSync(join(tmpdir(), 'orvix-bench-ui-'));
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
  },
  stdio: 'ignore',
});
let ended = false;
child.on('exit', () => (ended = true));
const cleanup = () => {
  if (!ended) child.kill('SIGTERM');
};
process.on('exit', () => {
  cleanup();
  rmSync(dir, { recursive: true, force: true });
});

let host = null;
for (let waited = 0; !host; waited += 50) {
  if (ended) throw new Error(`${binary} ended before it listened`);
  if (waited > 60_000) throw new Error('the program wrote no web-host.json');
  try {
    host = JSON.parse(readFileSync(join(dataDir, 'web-host.json'), 'utf8'));
  } catch {
    await sleep(50);
  }
}
const origin = host.url.replace(/\/$/, '');

function invoke(cmd, args = {}) {
  const body = JSON.stringify({ cmd, args, label: 'main' });
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port: host.port,
        path: '/ipc/invoke',
        method: 'POST',
        headers: {
          Authorization: `Bearer ${host.token}`,
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(body),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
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
}

process.stdout.write(`seeding ${TASKS} tasks… `);
for (let i = 0; i < TASKS; i++) await invoke('task_create', { args: { title: `Task number ${i + 1}` } });
console.log('done');

// ---- the pages ---------------------------------------------------------------------------------
// Both pages note when the list has all its rows (two frames later: painted), and, for a key
// press marked as the drop, the time from that press to the paint of the new first row.
function probe({ rowsSelector, count }) {
  const bench = (window.__bench = { shown: null, dropAt: null, moved: null, expectFirst: null });
  const paint = (done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
  const firstTitle = () => document.querySelector(rowsSelector)?.textContent ?? '';
  new MutationObserver(() => {
    if (bench.shown === null && bench.pending !== true && document.querySelectorAll(rowsSelector).length >= count) {
      bench.pending = true;
      paint((t) => (bench.shown = t));
    }
    if (bench.dropAt !== null && bench.moved === null && bench.expectFirst && firstTitle().includes(bench.expectFirst)) {
      const at = bench.dropAt;
      bench.expectFirst = null;
      paint((t) => (bench.moved = t - at));
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener(
    'keydown',
    (e) => {
      if (bench.armed && (e.code === 'Space' || e.key === ' ')) {
        bench.armed = false;
        bench.dropAt = performance.now();
      }
    },
    true,
  );
}

// The bare list: the same rows (dot, box, title) fetched and written as plain elements; Space moves
// the second row to the top.
const barePage = `<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;background:#0a0b0d;color:#ecf0f6;font:13px system-ui,sans-serif}
ul{width:216px;max-height:280px;overflow-y:auto;list-style:none;margin:12px;padding:0}
li{display:flex;align-items:center;gap:4px;padding:3px 4px}
i{width:8px;height:8px;border-radius:50%;background:#e8b86d}
b{width:14px;height:14px;border:1px solid #4a5260;border-radius:4px}
span{flex:1;min-width:0;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
</style></head><body><ul id="list" tabindex="0"></ul><script>
fetch('/ipc/invoke', { method: 'POST', headers: { Authorization: 'Bearer ${host.token}', 'Content-Type': 'application/json' },
  body: JSON.stringify({ cmd: 'task_list', args: {}, label: 'main' }) })
  .then((r) => r.json()).then(({ value }) => {
    const list = document.getElementById('list');
    for (const t of value) {
      if (t.status !== 'todo') continue;
      const li = document.createElement('li');
      li.innerHTML = '<i></i><b></b><span></span>';
      li.lastChild.textContent = t.title;
      list.append(li);
    }
    list.addEventListener('keydown', (e) => {
      if (e.code === 'Space') { e.preventDefault(); list.insertBefore(list.children[1], list.children[0]); }
    });
  });
</script></body></html>`;

const browser = await chromium.launch({
  executablePath: process.env.ORVIX_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.addInitScript(() => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'));
await context.route(`${origin}/bare.html`, (route) =>
  route.fulfill({ status: 200, contentType: 'text/html', body: barePage }),
);
// The token buys the context its cookie once.
const first = await context.newPage();
await first.goto(`${origin}/?token=${host.token}`);
await first.close();

const ORVIX_ROWS = '[aria-label="Open tasks"] > li';
const BARE_ROWS = '#list > li';

async function load(path, rows) {
  const page = await context.newPage();
  await page.addInitScript(probe, { rowsSelector: rows, count: TASKS });
  await page.goto(`${origin}/${path}`);
  await page.waitForFunction(() => window.__bench.shown !== null, null, { timeout: 120_000 });
  return { page, shown: await page.evaluate(() => window.__bench.shown) };
}

// Moves the second row to the top from the keyboard and answers the press-to-paint time.
async function dropTime(page, rows, pickUp) {
  const second = await page.evaluate((sel) => document.querySelectorAll(sel)[1].textContent, rows);
  const title = second.match(/Task number \d+/)[0];
  await pickUp();
  await page.evaluate((t) => {
    window.__bench.moved = null;
    window.__bench.dropAt = null;
    window.__bench.expectFirst = t;
    window.__bench.armed = true;
  }, title);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => window.__bench.moved !== null, null, { timeout: 60_000 });
  return page.evaluate(() => window.__bench.moved);
}

const times = { orvixShow: [], bareShow: [], orvixDrop: [], bareDrop: [] };
for (let run = 0; run < RUNS; run++) {
  const orvix = await load('index.html', ORVIX_ROWS);
  times.orvixShow.push(orvix.shown);
  await sleep(300);
  times.orvixDrop.push(
    await dropTime(orvix.page, ORVIX_ROWS, async () => {
      await orvix.page.locator(ORVIX_ROWS).nth(1).getByRole('button', { name: 'Drag handle' }).focus();
      await orvix.page.keyboard.press('Space');
      await sleep(100);
      await orvix.page.keyboard.press('ArrowUp');
      await sleep(300);
    }),
  );
  await sleep(500);
  await orvix.page.close();

  const bare = await load('bare.html', BARE_ROWS);
  times.bareShow.push(bare.shown);
  await bare.page.focus('#list');
  times.bareDrop.push(await dropTime(bare.page, BARE_ROWS, async () => {}));
  await bare.page.close();
  process.stdout.write(`run ${run + 1}/${RUNS}\n`);
}
await browser.close();

const ms = (x) => `${x.toFixed(1)} ms`;
const show = [median(times.orvixShow), median(times.bareShow)];
const drop = [median(times.orvixDrop), median(times.bareDrop)];
console.log(`tasks: ${TASKS} open, runs: ${RUNS} (medians)`);
console.log(`show the list:        orvix ${ms(show[0])}   bare ${ms(show[1])}   ratio ${(show[0] / show[1]).toFixed(2)}`);
console.log(`keyboard drop → paint: orvix ${ms(drop[0])}   bare ${ms(drop[1])}   ratio ${(drop[0] / drop[1]).toFixed(2)}`);
console.log('goal: <= 2 for both');
child.kill('SIGTERM');
await new Promise((r) => (ended ? r() : child.on('exit', r)));
