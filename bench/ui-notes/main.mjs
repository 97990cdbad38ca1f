// The notes panel in the real program against bare pages in the same browser:
//  1. keystroke-to-paint latency while typing into a 100 KB note, against a bare textarea of the
//     same text;
//  2. the preview of a 2 MB note (the most a note holds): the time from "View" to its first text
//     and to its last section, and the longest the page went without running a timer meanwhile,
//     against a bare page that inserts the same sanitised HTML at once;
//  3. a 2 MB note opened in Edit from the notes list, and three letters typed at its end: the
//     longest the page went without running a timer, and each letter's keystroke-to-paint time,
//     against a bare text area of the same size and font given the same text;
//  4. the time until the notes list is shown with 10,000 notes stored, against a bare page that
//     lists the same 10,000 titles;
//  5. the same 2 MB preview in the desktop window (WebKitGTK, whose engine reads the note in the
//     worker quite unlike Chromium's), from "View" to the last section, against Chromium's time
//     of 2. The desktop-window test of the long note measures it (on a display of its own) and
//     records it; it is left out when that test program was not built.
// Prints the medians and their ratios. Not a test: it never fails on speed. --preview-only runs 2
// and 5 alone, --only edit runs 3 alone.
//
//   node bench/ui-notes/main.mjs [--keys N] [--notes N] [--previews N] [--preview-only] [--edits N] [--only edit]
//
// ORVIX_BINARY picks the program (default build/release/app/orvix), ORVIX_CHROMIUM the browser;
// the desktop-window test is the one built beside the program (tests/gtk_note_preview_test).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { binary, launchChromium, median, option, skipTour, sleep, startProgram } from '../ui-common.mjs';

const KEYS = option('--keys', 60);
const PREVIEWS = option('--previews', 3);
const PREVIEW_BYTES = 2 * 1024 * 1024;
const NOTES = option('--notes', 10_000);
const EDITS = option('--edits', 3);
// `--only edit` runs the Edit case alone.
const ONLY = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : null;
const RUNS = 5;
const NOTE_BYTES = 100 * 1024;
const BARE_URL = 'http://127.0.0.1:9/bare-list.html';
const PREVIEW_ONLY = process.argv.includes('--preview-only');
const DESKTOP_TEST = join(dirname(binary), '../tests/gtk_note_preview_test');
const DESKTOP_CASE = 'GtkLongNotePreviewTest.TheNotesPanelPreviewsTheLongestNoteWhileTheWindowAnswers';

// A 100 KB Markdown note of ordinary lines.
function bigNote() {
  const lines = [];
  let size = 0;
  for (let i = 0; size < NOTE_BYTES; i++) {
    const line = `- item ${i}: the quick brown fox jumps over the lazy dog, **again** and \`again\``;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n').slice(0, NOTE_BYTES);
}

// Installed in each page: the time from a key's keydown to the frame after its input was handled.
function installLatencyProbe() {
  window.__latencies = [];
  let down = 0;
  document.addEventListener('keydown', () => (down = performance.now()), true);
  document.addEventListener(
    'input',
    () => {
      const start = down;
      requestAnimationFrame(() =>
        setTimeout(() => window.__latencies.push(performance.now() - start), 0),
      );
    },
    true,
  );
}

async function typeInto(page, selector) {
  await page.evaluate(installLatencyProbe);
  await page.focus(selector);
  await page.evaluate((sel) => {
    const field = document.querySelector(sel);
    field.setSelectionRange(field.value.length, field.value.length);
  }, selector);
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press(i % 10 === 9 ? 'Space' : 'KeyA');
    await page.waitForFunction((n) => window.__latencies.length >= n, i + 1);
  }
  const latencies = await page.evaluate(() => window.__latencies);
  return median(latencies.slice(5));
}

async function newPage(browser, init) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    const { protocol, hostname } = new URL(url);
    if (protocol === 'data:' || protocol === 'about:' || hostname === '127.0.0.1') return route.continue();
    return route.abort('blockedbyclient');
  });
  if (init) await context.addInitScript(init);
  return { context, page: await context.newPage() };
}

async function typingBench(browser, program) {
  const body = bigNote();
  await program.invoke('note_save', { args: { title: 'Big note', body } });
  const orvix = [];
  const bare = [];
  for (let run = 0; run < RUNS; run++) {
    {
      const { context, page } = await newPage(browser, skipTour);
      await page.goto(program.pageUrl);
      await page.waitForFunction(
        (n) => (document.querySelector('textarea[aria-label="Note body"]')?.value.length ?? 0) >= n,
        body.length,
        { timeout: 60_000 },
      );
      orvix.push(await typeInto(page, 'textarea[aria-label="Note body"]'));
      await context.close();
    }
    {
      const { context, page } = await newPage(browser);
      await page.setContent(
        '<!doctype html><meta charset="utf-8"><body style="margin:0"><textarea id="t" spellcheck="false" style="width:360px;height:600px;font-family:monospace;font-size:13px"></textarea>',
      );
      await page.evaluate((text) => (document.getElementById('t').value = text), body);
      bare.push(await typeInto(page, '#t'));
      await context.close();
    }
    // The panel saves the note it typed into; put the note back for the next run.
    await sleep(400);
    const [note] = await program.invoke('note_list');
    await program.invoke('note_save', { args: { id: note.id, title: 'Big note', body } });
  }
  return { orvix: median(orvix), bare: median(bare) };
}

// A 2 MB note of ordinary sections, the last one headed "The end".
function longNote() {
  let text = '';
  for (let n = 1; text.length < PREVIEW_BYTES - 4096; n++) {
    text +=
      `## Section ${n}\n\nA paragraph of section ${n} with **bold**, *slanted* and \`code\` words, and a ` +
      `[link](https://example.org/${n}).\nIts second line follows a single line break.\n\n- first item\n` +
      `- second item\n- [ ] an open task\n- [x] a finished task\n\n| key | value |\n|-----|-------|\n` +
      `| n | ${n} |\n\n\`\`\`\nconst n = ${n};\n\`\`\`\n\n> A quoted line.\n\n`;
  }
  return `${text}## The end\n\nLast words.\n`;
}

// Installed in the page before the click: a timer every 10 ms that keeps the longest gap between
// its runs, the moment the preview first shows a heading and the moment its last one is "The end".
function watchPreview(selector) {
  const start = performance.now();
  const w = (window.__watch = { first: null, done: null, longest: 0 });
  let last = start;
  let heads = null;
  const tick = setInterval(() => {
    const now = performance.now();
    w.longest = Math.max(w.longest, now - last);
    last = now;
    const box = document.querySelector(selector);
    if (!box) return;
    heads ??= box.getElementsByTagName('h2');
    if (w.first === null && heads.length > 0) w.first = now - start;
    if (heads.length > 0 && heads[heads.length - 1].textContent === 'The end') {
      w.done = now - start;
      clearInterval(tick);
    }
  }, 10);
}

async function previewBench(browser, program) {
  const body = longNote();
  const active = await program.invoke('workspace_active');
  const note = await program.invoke('note_save', { args: { title: 'Long note', body, workspace_id: active.id } });
  const orvix = { first: [], done: [], longest: [] };
  const bare = [];
  let html = '';
  for (let run = 0; run < PREVIEWS; run++) {
    {
      const { context, page } = await newPage(browser, skipTour);
      await page.goto(program.pageUrl);
      await page.waitForFunction(
        (n) => (document.querySelector('textarea[aria-label="Note body"]')?.value.length ?? 0) === n,
        body.length,
        { timeout: 60_000 },
      );
      const button = page.getByRole('button', { name: 'View' });
      await page.evaluate(watchPreview, '[data-testid="note-preview"]');
      await button.click();
      await page.waitForFunction(() => window.__watch.done !== null, null, { timeout: 300_000 });
      const w = await page.evaluate(() => window.__watch);
      orvix.first.push(w.first);
      orvix.done.push(w.done);
      orvix.longest.push(w.longest);
      // What the preview holds: the sanitised HTML (of its parts, when it came in parts).
      html = await page.evaluate(() => {
        const box = document.querySelector('[data-testid="note-preview"]');
        const parts = [...box.querySelectorAll('.md-part')];
        return parts.length > 0 ? parts.map((p) => p.innerHTML).join('') : box.firstElementChild.innerHTML;
      });
      await context.close();
    }
    {
      const { context, page } = await newPage(browser);
      await page.setContent(
        '<!doctype html><meta charset="utf-8"><body style="margin:0"><div id="box" style="width:330px;height:600px;overflow-y:auto;padding:12px;font:14px/1.6 sans-serif"></div>',
      );
      bare.push(
        await page.evaluate(
          (text) =>
            new Promise((resolve) => {
              const start = performance.now();
              document.getElementById('box').innerHTML = text;
              requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
            }),
          html,
        ),
      );
      await context.close();
    }
  }
  await program.invoke('note_delete', { id: note.id });
  return {
    first: median(orvix.first),
    done: median(orvix.done),
    longest: median(orvix.longest),
    bare: median(bare),
  };
}

// The desktop window's time from "View" to the last section of the same note, as its test records
// it, in ms; null for a run that recorded none (a test that failed, or gave up waiting).
function desktopPreview() {
  const dir = mkdtempSync(join(tmpdir(), 'orvix-bench-gtk-'));
  try {
    const out = join(dir, 'result.json');
    const run = spawnSync(DESKTOP_TEST, [`--gtest_filter=${DESKTOP_CASE}`, `--gtest_output=json:${out}`], {
      env: { ...process.env, XDG_DATA_HOME: join(dir, 'data'), XDG_RUNTIME_DIR: join(dir, 'run') },
      stdio: 'ignore',
      timeout: 600_000,
    });
    if (run.error || !existsSync(out)) return null;
    const [test] = JSON.parse(readFileSync(out, 'utf8')).testsuites.flatMap((suite) => suite.testsuite);
    const ms = Number(test?.complete_ms);
    return Number.isFinite(ms) ? ms : null;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Installed in the page: a timer every 10 ms that keeps the longest gap between its runs until
// `stop()` is called; `window.__stall.longest` is that gap.
function watchStalls() {
  const w = (window.__stall = { longest: 0, stop: null });
  let last = performance.now();
  const tick = setInterval(() => {
    const now = performance.now();
    w.longest = Math.max(w.longest, now - last);
    last = now;
  }, 10);
  w.stop = () => {
    clearInterval(tick);
    w.longest = Math.max(w.longest, performance.now() - last);
  };
}

// Clicks `button` (a selector) and waits until the text area `field` holds `length` characters and
// a frame after that was painted, then 500 ms more (work left for later counts too). Answers the
// longest stall and the time to the painted text.
async function openTimed(page, button, field, length) {
  await page.evaluate(watchStalls);
  const shown = await page.evaluate(
    ([sel, area, n]) =>
      new Promise((resolve) => {
        const start = performance.now();
        document.querySelector(sel).click();
        const check = () => {
          const t = document.querySelector(area);
          if (!t || t.textLength !== n) return void setTimeout(check, 10);
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
        };
        check();
      }),
    [button, field, length],
  );
  await sleep(500);
  const longest = await page.evaluate(() => {
    window.__stall.stop();
    return window.__stall.longest;
  });
  return { shown, longest };
}

// Types three letters at the end of the text area `field`: each letter's keystroke-to-paint time
// (median of the three) and the longest stall from the first key to 600 ms after the last (the
// program saves what was typed in that time).
async function typeThree(page, field) {
  await page.focus(field);
  await page.evaluate((sel) => {
    const t = document.querySelector(sel);
    t.setSelectionRange(t.value.length, t.value.length);
  }, field);
  await sleep(500);
  await page.evaluate(installLatencyProbe);
  await page.evaluate(watchStalls);
  for (const [i, key] of ['KeyA', 'KeyB', 'KeyC'].entries()) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => window.__latencies.length >= n, i + 1, { timeout: 60_000 });
  }
  await sleep(600);
  return page.evaluate(() => {
    window.__stall.stop();
    const sorted = [...window.__latencies].sort((a, b) => a - b);
    return { key: sorted[1], longest: window.__stall.longest };
  });
}

async function editBench(browser, program) {
  const body = longNote();
  const active = await program.invoke('workspace_active');
  const long = await program.invoke('note_save', { args: { title: 'Long note in Edit', body, workspace_id: active.id } });
  let short = null;
  const orvix = { shown: [], longest: [], key: [], typing: [] };
  const bare = { shown: [], longest: [], key: [], typing: [] };
  for (let run = 0; run < EDITS; run++) {
    // The page starts on the short note (the one saved last), the long one as the notes list has it.
    await program.invoke('note_save', { args: { id: long.id, title: 'Long note in Edit', body, workspace_id: active.id } });
    short = await program.invoke('note_save', {
      args: { ...(short ? { id: short.id } : {}), title: 'Short note', body: 'A few words.', workspace_id: active.id },
    });
    let look = null;
    {
      const { context, page } = await newPage(browser, skipTour);
      await page.goto(program.pageUrl);
      const field = 'textarea[aria-label="Note body"]';
      await page.waitForFunction(
        (sel) => document.querySelector(sel)?.value === 'A few words.',
        field,
        { timeout: 60_000 },
      );
      await sleep(500);
      look = await page.evaluate((sel) => {
        const s = getComputedStyle(document.querySelector(sel));
        return ['width', 'height', 'padding', 'font-family', 'font-size', 'line-height', 'box-sizing', 'border']
          .map((k) => `${k}:${s.getPropertyValue(k)}`)
          .join(';');
      }, field);
      const opened = await openTimed(page, 'nav[aria-label="All notes"] button[title="Long note in Edit"]', field, body.length);
      orvix.shown.push(opened.shown);
      orvix.longest.push(opened.longest);
      const typed = await typeThree(page, field);
      orvix.key.push(typed.key);
      orvix.typing.push(typed.longest);
      await context.close();
    }
    {
      const { context, page } = await newPage(browser);
      await page.setContent(
        `<!doctype html><meta charset="utf-8"><body style="margin:0"><button id="go">go</button><textarea id="t" spellcheck="false" style="${look}"></textarea>`,
      );
      await page.evaluate((text) => {
        document.getElementById('go').addEventListener('click', () => (document.getElementById('t').value = text));
      }, body);
      const opened = await openTimed(page, '#go', '#t', body.length);
      bare.shown.push(opened.shown);
      bare.longest.push(opened.longest);
      const typed = await typeThree(page, '#t');
      bare.key.push(typed.key);
      bare.typing.push(typed.longest);
      await context.close();
    }
    const last = (o, k) => o[k][run].toFixed(0);
    console.log(
      `  run ${run + 1}/${EDITS}: open stall ${last(orvix, 'longest')} / ${last(bare, 'longest')} ms, ` +
        `key ${last(orvix, 'key')} / ${last(bare, 'key')} ms, typing stall ${last(orvix, 'typing')} / ${last(bare, 'typing')} ms`,
    );
  }
  await sleep(400);
  await program.invoke('note_delete', { id: long.id });
  if (short) await program.invoke('note_delete', { id: short.id });
  const med = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, median(v)]));
  return { orvix: med(orvix), bare: med(bare) };
}

async function listBench(browser, program) {
  const existing = await program.invoke('note_list');
  for (const note of existing) await program.invoke('note_delete', { id: note.id });
  const titles = Array.from({ length: NOTES }, (_, i) => `Note number ${i + 1}`);
  for (let i = 0; i < titles.length; i += 16) {
    await Promise.all(
      titles.slice(i, i + 16).map((title) => program.invoke('note_save', { args: { title, body: `body of ${title}` } })),
    );
  }
  const orvix = [];
  const bare = [];
  for (let run = 0; run < RUNS; run++) {
    {
      const { context, page } = await newPage(browser, skipTour);
      await page.goto(program.pageUrl);
      const shown = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const check = () => {
              if (document.querySelector('nav[aria-label="All notes"] li')) {
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
                return true;
              }
              return false;
            };
            if (check()) return;
            const observer = new MutationObserver(() => {
              if (check()) observer.disconnect();
            });
            observer.observe(document.body, { childList: true, subtree: true });
          }),
      );
      orvix.push(shown);
      await context.close();
    }
    {
      const { context, page } = await newPage(browser);
      const html = `<!doctype html><meta charset="utf-8"><body><ul id="l"></ul><script>
        const titles = ${JSON.stringify(titles)};
        const list = document.getElementById('l');
        for (const t of titles) { const li = document.createElement('li'); li.textContent = t; list.appendChild(li); }
        requestAnimationFrame(() => setTimeout(() => (window.__shown = performance.now()), 0));
      </script>`;
      // Served like the program's page, over loopback HTTP (a data: address this large is slow
      // to parse by itself).
      await page.route(BARE_URL, (route) => route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }));
      await page.goto(BARE_URL);
      await page.waitForFunction(() => window.__shown !== undefined);
      bare.push(await page.evaluate(() => window.__shown));
      await context.close();
    }
  }
  return { orvix: median(orvix), bare: median(bare) };
}

const program = await startProgram();
const browser = await launchChromium();
try {
  if (ONLY === null && !PREVIEW_ONLY) {
    const typing = await typingBench(browser, program);
    console.log(
      `typing into a ${NOTE_BYTES / 1024} KB note, keystroke to paint (median of ${RUNS} runs of ${KEYS} keys):`,
    );
    console.log(`  orvix ${typing.orvix.toFixed(1)} ms, bare textarea ${typing.bare.toFixed(1)} ms`);
    console.log(`  ratio ${(typing.orvix / typing.bare).toFixed(2)} (goal <= 1.5)`);
  }
  if (ONLY === null) {
    const preview = await previewBench(browser, program);
    console.log(`previewing a ${PREVIEW_BYTES / 1024 / 1024} MB note, from "View" (median of ${PREVIEWS} runs):`);
    console.log(
      `  orvix first text ${preview.first.toFixed(0)} ms, whole note ${preview.done.toFixed(0)} ms, ` +
        `longest wait for a timer ${preview.longest.toFixed(0)} ms; bare page inserting the same HTML ${preview.bare.toFixed(0)} ms`,
    );
    console.log(
      `  ratios: first text ${(preview.first / preview.bare).toFixed(2)}, whole note ${(preview.done / preview.bare).toFixed(2)}, ` +
        `longest wait ${(preview.longest / preview.bare).toFixed(2)} (goal: first text and longest wait <= 1)`,
    );
    if (existsSync(DESKTOP_TEST)) {
      const runs = Array.from({ length: PREVIEWS }, desktopPreview);
      const done = runs.filter((ms) => ms !== null);
      console.log(`the same preview in the desktop window (WebKitGTK), from "View" to the whole note:`);
      if (done.length === 0) {
        console.log(`  no run recorded its time (each gave up, or failed)`);
      } else {
        const webkit = median(done);
        console.log(
          `  WebKitGTK ${webkit.toFixed(0)} ms (median of ${done.length} of ${runs.length} runs), ` +
            `Chromium ${preview.done.toFixed(0)} ms; ratio ${(webkit / preview.done).toFixed(2)} (goal <= 3)`,
        );
      }
    }
  }
  if ((ONLY === null && !PREVIEW_ONLY) || ONLY === 'edit') {
    console.log(`a ${PREVIEW_BYTES / 1024 / 1024} MB note opened in Edit from the notes list, then three letters typed:`);
    const edit = await editBench(browser, program);
    const ms = (x) => `${x.toFixed(0)} ms`;
    const pair = (k) => `orvix ${ms(edit.orvix[k])}, bare text area ${ms(edit.bare[k])}, ratio ${(edit.orvix[k] / edit.bare[k]).toFixed(2)}`;
    console.log(`  longest stall opening: ${pair('longest')} (goal <= 1.3)`);
    console.log(`  text painted after:    ${pair('shown')}`);
    console.log(`  keystroke to paint:    ${pair('key')}`);
    console.log(`  longest stall typing:  ${pair('typing')}`);
  }
  if (ONLY === null && !PREVIEW_ONLY) {
    const list = await listBench(browser, program);
    console.log(`notes list with ${NOTES} notes, from navigation to the list painted (median of ${RUNS}):`);
    console.log(`  orvix ${list.orvix.toFixed(1)} ms, bare list ${list.bare.toFixed(1)} ms`);
    console.log(`  ratio ${(list.orvix / list.bare).toFixed(2)} (goal <= 2)`);
  }
} finally {
  await browser.close();
  await program.stop();
}
