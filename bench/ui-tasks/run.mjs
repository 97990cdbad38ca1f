// The task list with 1,000 open tasks in the real program, against a bare list of the same rows:
// the time from loading the page to the painted list, and the time from the key press that drops
// a row moved from the keyboard to the paint of the new order. Prints both times and the ratios.
//
//   node bench/ui-tasks/run.mjs [--runs N] [--tasks N]
//
// It starts build/release/app/orvix (ORVIX_BINARY picks another build) on its loopback browser
// host in a temporary directory and drives Debian's Chromium (ORVIX_CHROMIUM picks another).
import { launchChromium, median, option, skipTour, sleep, startProgram } from '../ui-common.mjs';

const RUNS = option('--runs', 5);
const TASKS = option('--tasks', 1000);

// ---- the program -------------------------------------------------------------------------------
const program = await startProgram();
const { host, origin, invoke } = program;

process.stdout.write(`seeding ${TASKS} tasks… `);
for (let i = 0; i < TASKS; i++) await invoke('task_create', { args: { title: `Task number ${i + 1}` } });
console.log('done');

// ---- the pages ---------------------------------------------------------------------------------
// Both pages note when the list shows its rows (two frames later: painted), and, for a key
// press marked as the drop, the time from that press to the paint of the new first row.
function probe({ rowsSelector, count }) {
  const bench = (window.__bench = { shown: null, dropAt: null, moved: null, expectFirst: null });
  const paint = (done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
  const firstTitle = () => document.querySelector(rowsSelector)?.textContent ?? '';
  // Every row is there, or, for a list that draws only the rows near its visible part (its rows
  // tell the size of the whole list), the rows drawn reach the bottom of its scrolling area.
  const listed = () => {
    const rows = document.querySelectorAll(rowsSelector);
    if (rows.length >= count) return true;
    const last = rows[rows.length - 1];
    if (!last || Number(last.getAttribute('aria-setsize')) < count) return false;
    let area = last.parentElement;
    while (area && getComputedStyle(area).overflowY !== 'auto') area = area.parentElement;
    return !!area && last.getBoundingClientRect().bottom >= area.getBoundingClientRect().bottom;
  };
  new MutationObserver(() => {
    if (bench.shown === null && bench.pending !== true && listed()) {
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

const browser = await launchChromium();
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
await context.addInitScript(skipTour);
await context.route(`${origin}/bare.html`, (route) =>
  route.fulfill({ status: 200, contentType: 'text/html', body: barePage }),
);

const ORVIX_ROWS = '[aria-label="Open tasks"] > li';
const BARE_ROWS = '#list > li';

async function load(path, rows) {
  const page = await context.newPage();
  await page.addInitScript(probe, { rowsSelector: rows, count: TASKS });
  // Each tab gets the token as a window the program's page opens would: in the fragment.
  await page.goto(`${origin}/${path}#token=${host.token}`);
  await page.waitForFunction(() => window.__bench.shown !== null, null, { timeout: 120_000 });
  return { page, shown: await page.evaluate(() => window.__bench.shown) };
}

// Whether the list's live region says the row `id` was picked up (`moved` false), or carried over
// another row (`moved` true).
function announced({ id, moved }) {
  const said = [...document.querySelectorAll('[aria-live]')].map((e) => e.textContent).join(' ');
  if (!moved) return said.includes(id);
  const over = said.match(/moved over droppable area ([\w-]+)/);
  return over !== null && over[1] !== id;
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
      // Each key waits for the list to say what it did: on a busy machine a row picked up takes a
      // while to be carried, and an arrow pressed before that moves nothing.
      const row = orvix.page.locator(ORVIX_ROWS).nth(1);
      const id = await row.getAttribute('data-task-id');
      await row.getByRole('button', { name: 'Drag handle' }).focus();
      await orvix.page.keyboard.press('Space');
      await orvix.page.waitForFunction(announced, { id, moved: false }, { timeout: 60_000 });
      await orvix.page.keyboard.press('ArrowUp');
      await orvix.page.waitForFunction(announced, { id, moved: true }, { timeout: 60_000 });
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
  const last = (k) => times[k][run].toFixed(1);
  process.stdout.write(
    `run ${run + 1}/${RUNS}: show ${last('orvixShow')} / ${last('bareShow')} ms, drop ${last('orvixDrop')} / ${last('bareDrop')} ms\n`,
  );
}
await browser.close();

const ms = (x) => `${x.toFixed(1)} ms`;
const show = [median(times.orvixShow), median(times.bareShow)];
const drop = [median(times.orvixDrop), median(times.bareDrop)];
console.log(`tasks: ${TASKS} open, runs: ${RUNS} (medians)`);
console.log(`show the list:        orvix ${ms(show[0])}   bare ${ms(show[1])}   ratio ${(show[0] / show[1]).toFixed(2)}`);
console.log(`keyboard drop → paint: orvix ${ms(drop[0])}   bare ${ms(drop[1])}   ratio ${(drop[0] / drop[1]).toFixed(2)}`);
console.log('goal: <= 2 for both');
await program.stop();
