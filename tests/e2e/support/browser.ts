// Debian's Chromium, driven headless, opening the program's page the way a user's browser does:
// the address with the token, which the page takes out of its address and keeps for its tab (a
// reload, or another address of the program opened in the same tab, finds it there). Each page
// records what its console says and every command it sends over the program's WebSocket with the
// reply.
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect, onTestFailed, onTestFinished } from 'vitest';
import type { Program } from './program';

// ORVIX_CHROMIUM names another Chromium build.
export function chromiumPath(): string {
  return process.env.ORVIX_CHROMIUM || '/usr/bin/chromium';
}

// The regions of the main window's layout, each an element with data-region="<scope>".
export const MAIN_REGIONS = ['CommandBar', 'Sidebar', 'TimerStage', 'NotesPanel', 'TimelineBar'];

// What the main window asks for when it starts, with the arguments it passes.
export const STARTUP_COMMANDS: Record<string, Record<string, unknown>> = {
  workspace_list: {},
  workspace_active: {},
  timer_list: {},
  note_list: {},
  task_list: {},
  momentum_snapshot: { days: 7 },
  audio_state: {},
  focus_state: {},
};

const WAIT_MS = 60_000;

export interface Reply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

export interface CommandCall {
  cmd: string;
  args: unknown;
  reply?: Reply;
}

// A host operation the page asked for ("event.emit", "window.hide", "updater.check", ...).
export interface HostOpCall {
  op: string;
  args: unknown;
  reply?: Reply;
}

// How a test's browser context is set up beyond the defaults.
export interface OpenOptions {
  // Runs in the page before any of its scripts, on every load.
  init?: () => void;
  // The context's time zone (an IANA name) and locale; Chromium's own otherwise.
  timezoneId?: string;
  locale?: string;
  // Installs Playwright's clock at this time before the page loads; `app.page.clock` then
  // moves it (fastForward, runFor, setFixedTime, ...).
  clockAt?: Date | number | string;
  viewport?: { width: number; height: number };
}

export interface ConsoleLine {
  type: string;
  text: string;
  // The logged values, as JSON values (an unserialisable value reads as undefined).
  args: unknown[];
}

// A line of the start-up: console.error('[bootstrap] slice "<name>" failed:', reason).
export interface BootstrapFailure {
  slice: string;
  reason: unknown;
  text: string;
}

const BOOTSTRAP_LINE = /^\[bootstrap\] slice "([^"]*)" failed:/;

function parseFrame(payload: string | Buffer): Record<string, unknown> | null {
  try {
    const parsed: unknown = JSON.parse(payload.toString());
    if (parsed === null || typeof parsed !== 'object') return null;
    return parsed as Record<string, unknown>;
  } catch {
    return null;
  }
}

function isLoopback(url: string): boolean {
  try {
    const { protocol, hostname } = new URL(url);
    if (protocol === 'data:' || protocol === 'blob:' || protocol === 'about:') return true;
    return hostname === '127.0.0.1' || hostname === 'localhost';
  } catch {
    return false;
  }
}

export class AppPage {
  readonly calls: CommandCall[] = [];
  readonly ops: HostOpCall[] = [];
  readonly pageErrors: string[] = [];
  // Requests the page tried to make beyond this machine; they are refused.
  readonly refused: string[] = [];
  // The messages of the browser's own dialogs (alert, confirm, prompt) the page opened, each
  // dismissed; the program asks and tells in dialogs of its own, so this stays empty.
  readonly browserDialogs: string[] = [];
  private readonly lines: Promise<ConsoleLine>[] = [];

  private constructor(
    readonly context: BrowserContext,
    readonly page: Page,
  ) {
    page.on('console', (message) => {
      const type = message.type();
      const text = message.text();
      this.lines.push(
        Promise.all(message.args().map((arg) => arg.jsonValue().catch(() => undefined))).then(
          (args) => ({ type, text, args }),
          () => ({ type, text, args: [] }),
        ),
      );
    });
    page.on('pageerror', (error) => this.pageErrors.push(String(error)));
    page.on('dialog', (dialog) => {
      this.browserDialogs.push(dialog.message());
      void dialog.dismiss().catch(() => {});
    });
    // Each socket numbers its own requests; a reload opens a new one.
    page.on('websocket', (socket) => {
      const pending = new Map<number, CommandCall | HostOpCall>();
      socket.on('framesent', ({ payload }) => {
        const frame = parseFrame(payload);
        if (!frame) return;
        let call: CommandCall | HostOpCall;
        if (typeof frame.cmd === 'string') {
          call = { cmd: frame.cmd, args: frame.args ?? {} };
          this.calls.push(call);
        } else if (typeof frame.op === 'string') {
          call = { op: frame.op, args: frame.args ?? {} };
          this.ops.push(call);
        } else {
          return;
        }
        if (typeof frame.id === 'number') pending.set(frame.id, call);
      });
      socket.on('framereceived', ({ payload }) => {
        const frame = parseFrame(payload);
        if (!frame || typeof frame.id !== 'number' || typeof frame.ok !== 'boolean') return;
        const call = pending.get(frame.id);
        if (!call) return;
        pending.delete(frame.id);
        call.reply = frame.ok
          ? { ok: true, value: frame.value }
          : { ok: false, error: frame.error };
      });
    });
  }

  // Opens the program's page in a browser context of its own (empty local storage). `init` (or
  // `options.init`) runs in the page before any of its scripts, on every load. The page is closed
  // when the test ends. `path` is the page's address below the host ("index.html?widget=tasks"),
  // opened in the same tab after the printed address.
  static async open(
    browser: Browser,
    program: Program,
    init?: (() => void) | OpenOptions,
    path?: string,
  ): Promise<AppPage> {
    const options: OpenOptions = typeof init === 'function' ? { init } : (init ?? {});
    const context = await browser.newContext({
      viewport: options.viewport ?? { width: 1280, height: 800 },
      timezoneId: options.timezoneId,
      locale: options.locale,
    });
    // Tests never leave this machine.
    const app = new AppPage(context, await context.newPage());
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (isLoopback(url)) return route.continue();
      app.refused.push(url);
      return route.abort('blockedbyclient');
    });
    onTestFinished(() => context.close());
    onTestFailed(async () => {
      const lines = await app.consoleLines();
      console.error(
        `-- the page's console --\n${lines.map((l) => `${l.type}: ${l.text}`).join('\n')}` +
          `\n-- page errors --\n${app.pageErrors.join('\n')}`,
      );
    });
    if (options.init) await context.addInitScript(options.init);
    if (options.clockAt !== undefined) await app.page.clock.install({ time: options.clockAt });
    await app.page.goto(program.pageUrl);
    if (path) await app.page.goto(new URL(path, app.page.url()).href);
    return app;
  }

  // The page of a window that the program opens from this page as a browser window (a widget or
  // a sticky note), recorded like this one; `open` makes the program open it.
  async windowOpened(open: () => Promise<unknown>): Promise<AppPage> {
    const [popup] = await Promise.all([
      this.page.waitForEvent('popup', { timeout: WAIT_MS }),
      open(),
    ]);
    return new AppPage(this.context, popup);
  }

  region(scope: string) {
    return this.page.locator(`[data-region="${scope}"]`);
  }

  async consoleLines(): Promise<ConsoleLine[]> {
    return Promise.all(this.lines);
  }

  async bootstrapFailures(): Promise<BootstrapFailure[]> {
    const failures: BootstrapFailure[] = [];
    for (const line of await this.consoleLines()) {
      const match = BOOTSTRAP_LINE.exec(line.text);
      if (line.type === 'error' && match) {
        failures.push({ slice: match[1], reason: line.args[1], text: line.text });
      }
    }
    return failures;
  }

  answered(cmd: string): CommandCall[] {
    return this.calls.filter((call) => call.cmd === cmd && call.reply);
  }

  // The events this page broadcast through the host ("task:changed", "note:saved", ...), with
  // their payloads, in the order it sent them.
  emitted(event?: string): { event: string; payload: unknown }[] {
    return this.ops
      .filter((call) => call.op === 'event.emit')
      .map((call) => call.args as { event: string; payload: unknown })
      .filter((args) => event === undefined || args.event === event);
  }

  opsNamed(op: string): HostOpCall[] {
    return this.ops.filter((call) => call.op === op);
  }

  // Waits until the page has sent every start-up command and each has been answered.
  async startupAnswered(): Promise<void> {
    await expect
      .poll(
        () => Object.keys(STARTUP_COMMANDS).filter((cmd) => this.answered(cmd).length === 0),
        { timeout: WAIT_MS, interval: 50 },
      )
      .toEqual([]);
  }

  // Waits until every region of the main layout is in the document.
  async layoutShown(): Promise<void> {
    for (const scope of MAIN_REGIONS) {
      await this.region(scope).waitFor({ state: 'attached', timeout: WAIT_MS });
    }
  }

  // Answers the program's open dialog as a person would: by its button's name, or by a key
  // ("Enter", "Escape"); gives back its message (paragraphs joined by a blank line) once it has gone.
  async answerDialog(answer: string): Promise<string> {
    const dialog = this.page.getByRole('alertdialog');
    await dialog.waitFor({ timeout: WAIT_MS });
    const message = (await dialog.locator('p').allTextContents()).join('\n\n');
    if (answer === 'Enter' || answer === 'Escape') await this.page.keyboard.press(answer);
    else await dialog.getByRole('button', { name: answer, exact: true }).click();
    await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
    return message;
  }

  async theme(): Promise<string | null> {
    return this.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  }
}

// Drags `handle` by the pointer onto the middle of `target`, as a person does: pressed in its
// middle, moved a little (a drag starts only then), carried to the target and let go.
export async function dragOnto(page: Page, handle: Locator, target: Locator): Promise<void> {
  const from = (await handle.boundingBox())!;
  const onto = (await target.boundingBox())!;
  const x = from.x + from.width / 2;
  await page.mouse.move(x, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, from.y + from.height / 2 - 8, { steps: 4 });
  await page.mouse.move(x, onto.y + onto.height / 2, { steps: 12 });
  await page.mouse.up();
}

// One browser for the tests of a file.
// Opens the main window with the quick tour already seen (in place of any `options.init`) and
// waits until its start-up commands are answered and its layout is in the document.
export async function openTourSeen(browser: Browser, program: Program, options: OpenOptions = {}): Promise<AppPage> {
  const app = await AppPage.open(browser, program, {
    ...options,
    init: () => window.localStorage.setItem('orvix.tutorial.seen.v1', '1'),
  });
  await app.startupAnswered();
  // The answers can arrive while the first render is still under way; the window-wide keys listen
  // from the moment the layout is in the document.
  await app.layoutShown();
  return app;
}

export function useBrowser(): () => Browser {
  return sharedBrowser(false);
}

// The same, with the browser's popup blocker on: a window a page opens without the user's click
// is refused, as in a user's own browser.
export function useBrowserBlockingPopups(): () => Browser {
  return sharedBrowser(true);
}

function sharedBrowser(blockPopups: boolean): () => Browser {
  let browser: Browser | null = null;
  beforeAll(async () => {
    browser = await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
      ignoreDefaultArgs: blockPopups ? ['--disable-popup-blocking'] : undefined,
    });
  });
  afterAll(async () => {
    const open = browser;
    browser = null;
    await open?.close();
  });
  return () => {
    if (!browser) throw new Error('the browser is not running');
    return browser;
  };
}
