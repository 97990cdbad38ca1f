// Expanding a habit with five years of daily entries in the habits pane of the real program,
// against drawing the same number of plain SVG rectangles in a bare page. Prints both times
// (median of the runs) and their ratio. A benchmark, not a test: it never fails on speed.
//
//   node bench/ui-habits/run.mjs [--runs N]
//
// Needs a release build (bash scripts/build.sh release) and the web packages (web/node_modules);
// ORVIX_BINARY names another build of the program, ORVIX_CHROMIUM another Chromium.
import { launchChromium, median, option, skipTour, startProgram } from '../ui-common.mjs';

const RUNS = Math.max(1, option('--runs', 7) || 1);
const YEARS = 5;

const iso = (d) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

async function measureProgram(browser, program) {
  const habit = await program.invoke('habit_create', { args: { name: 'Journal', kind: 'bool' } });
  // The page lives five years after the habit was made: one grid per year, six in all.
  const created = new Date(habit.created_ms);
  const clock = new Date(created);
  clock.setFullYear(created.getFullYear() + YEARS);
  const days = [];
  for (let k = 0; ; k++) {
    const d = new Date(created.getFullYear(), created.getMonth(), created.getDate() + k);
    days.push(iso(d));
    if (iso(d) === iso(clock)) break;
  }
  for (const [i, day] of days.entries()) {
    await program.invoke('habit_log', { args: { habit_id: habit.id, day, value: i % 3 === 2 ? 0 : 1, skipped: i % 7 === 6 } });
  }

  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(skipTour);
  const page = await context.newPage();
  await page.clock.install({ time: clock });
  await page.goto(program.pageUrl);
  await page.locator('[data-region="Sidebar"]').waitFor({ state: 'attached' });
  await page.keyboard.press('Control+h');
  const card = page.getByRole('region', { name: 'Journal' });
  await card.getByRole('button', { name: 'Skip', exact: true }).waitFor();
  await page.waitForFunction(() => !document.querySelector('section[aria-label="Journal"] button[disabled]'));
  const head = card.locator('button[aria-expanded]');
  const today = days[days.length - 1];
  const first = days[0];
  // One expansion, timed inside the page from the click to the frame painted after the charts are
  // complete: the heat map and every yearly grid, with the entries of both loads in them.
  const expand = async () => {
    const ms = await page.evaluate(
      ([todayDay, firstDay, years]) => {
        const head = document.querySelector('section[aria-label="Journal"] button[aria-expanded]');
        const drawn = () => {
          const heat = document.querySelector(`svg[aria-label="Last 12 weeks"] rect[data-day="${todayDay}"]`);
          const oldest = document.querySelector(`[data-year] rect[data-day="${firstDay}"]`);
          return (
            document.querySelectorAll('[data-year]').length === years &&
            heat !== null &&
            heat.getAttribute('fill') !== 'rgba(255,255,255,0.035)' &&
            oldest !== null &&
            oldest.getAttribute('fill') !== 'rgba(255,255,255,0.04)'
          );
        };
        return new Promise((resolve) => {
          const start = performance.now();
          head.click();
          const check = () => {
            if (!drawn()) return void requestAnimationFrame(check);
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
          };
          check();
        });
      },
      [today, first, YEARS + 1],
    );
    const cells = await page.evaluate(() => document.querySelectorAll('section[aria-label="Journal"] svg rect').length);
    await head.click();
    await page.waitForFunction(() => !document.querySelector('[data-year]'));
    return { ms, cells };
  };
  return { expand, entries: days.length, close: () => context.close() };
}

async function measureBare(browser, cells) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.setContent(`<!doctype html><html><body><button id="go">go</button><div id="out"></div></body></html>`);
  await page.evaluate((count) => {
    const out = document.getElementById('out');
    document.getElementById('go').addEventListener('click', () => {
      if (out.firstChild) {
        out.replaceChildren();
        return;
      }
      const ns = 'http://www.w3.org/2000/svg';
      const svg = document.createElementNS(ns, 'svg');
      svg.setAttribute('width', '477');
      svg.setAttribute('height', String(Math.ceil(count / 53) * 9));
      for (let i = 0; i < count; i++) {
        const rect = document.createElementNS(ns, 'rect');
        rect.setAttribute('x', String((Math.floor(i / 7) % 53) * 9));
        rect.setAttribute('y', String((i % 7) * 9 + Math.floor(i / 371) * 63));
        rect.setAttribute('width', '7');
        rect.setAttribute('height', '7');
        rect.setAttribute('rx', '1.5');
        rect.setAttribute('fill', `rgba(124,156,255,${(i % 10) / 10})`);
        svg.appendChild(rect);
      }
      out.appendChild(svg);
    });
  }, cells);
  const draw = async () => {
    const ms = await page.evaluate(
      (count) =>
        new Promise((resolve) => {
          const start = performance.now();
          document.getElementById('go').click();
          const check = () => {
            if (document.querySelectorAll('#out rect').length !== count) return void requestAnimationFrame(check);
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
          };
          check();
        }),
      cells,
    );
    await page.click('#go');
    await page.waitForFunction(() => !document.querySelector('#out rect'));
    return ms;
  };
  return { draw, close: () => context.close() };
}

const program = await startProgram();
// Each page has a browser of its own, so that neither paints for the other.
const browser = await launchChromium();
const bareBrowser = await launchChromium();
try {
  const orvix = await measureProgram(browser, program);
  // The rectangle count comes from a first expansion, which also warms the page up.
  const { cells } = await orvix.expand();
  const bare = await measureBare(bareBrowser, cells);
  await bare.draw();
  // The two alternate, so that a busy machine slows both alike.
  const paneTimes = [];
  const bareTimes = [];
  for (let run = 0; run < RUNS; run++) {
    paneTimes.push((await orvix.expand()).ms);
    bareTimes.push(await bare.draw());
  }
  const a = median(paneTimes);
  const b = median(bareTimes);
  const list = (times) => times.map((t) => t.toFixed(0)).join(' ');
  console.log(`habit with ${orvix.entries} daily entries, ${cells} chart rectangles, ${RUNS} runs`);
  console.log(`expand in the habits pane: ${a.toFixed(1)} ms (median; runs ${list(paneTimes)})`);
  console.log(`bare page, same rectangles: ${b.toFixed(1)} ms (median; runs ${list(bareTimes)})`);
  console.log(`ratio: ${(a / b).toFixed(2)} (goal <= 2)`);
  await orvix.close();
  await bare.close();
} finally {
  await bareBrowser.close();
  await browser.close();
  await program.stop();
}
