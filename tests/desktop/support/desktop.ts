// The desktop window as a person meets it: the real program on its desktop host, on a virtual X
// display of its own with a real window manager (openbox), driven by synthesized input
// (xdotool). Its state is read afterwards by starting the program's browser host on the same
// data and asking it through the command client.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { Program, programPath, repoRoot } from '../../e2e/support/program';

const identifier: string = JSON.parse(readFileSync(join(repoRoot, 'config/app.json'), 'utf8'))
  .identifier;

// Limits far beyond what a healthy run needs; nothing here measures time.
const START_LIMIT_MS = 60_000;
const WINDOW_LIMIT_MS = 30_000;
const STOP_LIMIT_MS = 30_000;
const LOG_LIMIT = 256 * 1024;

// Where a failed journey leaves its screenshot and the program's output.
export const logFolder = process.env.ORVIX_DESKTOP_LOGS || join(repoRoot, 'build/desktop-journeys');

const started = new Set<ChildProcess>();
process.on('exit', () => {
  for (const child of started) child.kill('SIGKILL');
});

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function ended(child: ChildProcess): Promise<number | null> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once('exit', (code) => resolve(code));
  });
}

function status(child: ChildProcess): number {
  return child.signalCode !== null ? 128 + constants.signals[child.signalCode] : (child.exitCode ?? -1);
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if ((await Promise.race([ended(child).then(() => true), sleep(5_000).then(() => false)])) === false) {
    child.kill('SIGKILL');
    await ended(child);
  }
}

// Waits until `probe` answers something other than null, asking again every 100 ms.
export async function until<T>(what: string, probe: () => Promise<T | null>, limitMs = WINDOW_LIMIT_MS): Promise<T> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const found = await probe();
    if (found !== null) return found;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

export interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

// One X display with openbox managing its windows. ORVIX_DESKTOP_DISPLAY picks the display
// number; otherwise the X server takes the first free one.
export class Desktop {
  private constructor(
    readonly display: string,
    private readonly server: ChildProcess,
    private readonly manager: ChildProcess,
  ) {}

  static async start(): Promise<Desktop> {
    const fixed = process.env.ORVIX_DESKTOP_DISPLAY;
    // No key repeats: on a loaded machine a key's release can come late enough to repeat it.
    const args = ['-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset', '-ardelay', '60000'];
    const server = spawn('Xvfb', fixed ? [`:${fixed}`, ...args] : ['-displayfd', '3', ...args], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    started.add(server);
    let serverLog = '';
    server.stderr?.on('data', (chunk: Buffer) => (serverLog += chunk.toString('utf8')));
    const display = fixed
      ? `:${fixed}`
      : await new Promise<string>((resolve, reject) => {
          let text = '';
          const pipe = server.stdio[3] as NodeJS.ReadableStream;
          pipe.on('data', (chunk: Buffer) => {
            text += chunk.toString('utf8');
            if (text.includes('\n')) resolve(`:${text.trim()}`);
          });
          server.once('exit', () => reject(new Error(`Xvfb ended:\n${serverLog}`)));
        });
    const probe = (args: string[]) => run('xprop', args, { DISPLAY: display }).then(
      (out) => out,
      () => null,
    );
    await until('the X server', () => probe(['-root', '_NET_SUPPORTING_WM_CHECK']), START_LIMIT_MS).catch(
      (error: Error) => {
        throw new Error(`${error.message}:\n${serverLog}`);
      },
    );
    const manager = spawn('openbox', ['--sm-disable'], {
      env: { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: tmpdir(), DISPLAY: display },
      stdio: 'ignore',
    });
    started.add(manager);
    const desktop = new Desktop(display, server, manager);
    // openbox has taken over once the root window names its check window.
    await until(
      'openbox',
      async () => {
        const out = await probe(['-root', '_NET_SUPPORTING_WM_CHECK']);
        return out && out.includes('window id') ? out : null;
      },
      START_LIMIT_MS,
    );
    return desktop;
  }

  // Runs an X tool against this display; resolves with its output.
  x(tool: string, ...args: string[]): Promise<string> {
    return run(tool, args, { DISPLAY: this.display });
  }

  // The visible windows whose title is exactly `title`, once there is one.
  async window(title: string, limitMs = WINDOW_LIMIT_MS): Promise<string> {
    const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
    return until(
      `a window named ${JSON.stringify(title)}`,
      async () => {
        const ids = await this.x('xdotool', 'search', '--onlyvisible', '--name', pattern).catch(() => '');
        // GTK keeps a small unmapped leader window of the same name; the largest one is the window.
        let best: { id: string; area: number } | null = null;
        for (const id of ids.split('\n').filter(Boolean)) {
          const g = await this.geometry(id).catch(() => null);
          if (g && (!best || g.width * g.height > best.area)) best = { id, area: g.width * g.height };
        }
        return best?.id ?? null;
      },
      limitMs,
    );
  }

  async geometry(id: string): Promise<Geometry> {
    const out = await this.x('xwininfo', '-id', id);
    const number = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(out)?.[1] ?? NaN);
    return {
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      width: number('Width'),
      height: number('Height'),
    };
  }

  // The title of the window that has the keyboard.
  async activeTitle(): Promise<string> {
    return (await this.x('xdotool', 'getactivewindow', 'getwindowname').catch(() => '')).trim();
  }

  // Waits until the window titled `title` has the keyboard.
  async untilActive(what: string, title: string): Promise<void> {
    await until(what, async () => ((await this.activeTitle()) === title ? true : null));
  }

  // A click at a point of a window (its own coordinates), the pointer first moved there.
  async click(id: string, x: number, y: number, repeat = 1): Promise<void> {
    await this.x('xdotool', 'mousemove', '--window', id, String(x), String(y));
    await this.x('xdotool', 'click', '--repeat', String(repeat), '1');
  }

  async type(text: string): Promise<void> {
    await this.x('xdotool', 'type', '--delay', '40', text);
  }

  async key(...keys: string[]): Promise<void> {
    await this.x('xdotool', 'key', ...keys);
  }

  // The states the window manager gives the window (_NET_WM_STATE), such as
  // "_NET_WM_STATE_ABOVE".
  async wmState(id: string): Promise<string[]> {
    const out = await this.x('xprop', '-id', id, '_NET_WM_STATE');
    const [, atoms = ''] = out.split('=');
    return atoms
      .split(',')
      .map((atom) => atom.trim())
      .filter((atom) => atom.startsWith('_NET_WM_STATE_'));
  }

  // Whether the window manager stacks window `upper` above window `lower`.
  async stackedAbove(upper: string, lower: string): Promise<boolean> {
    const out = await this.x('xprop', '-root', '_NET_CLIENT_LIST_STACKING');
    // Bottom first; the ids are hexadecimal here and decimal from xdotool.
    const order = (out.split('#')[1] ?? '').split(',').map((id) => Number.parseInt(id.trim(), 16));
    const at = (id: string) => order.indexOf(Number(id));
    return at(upper) >= 0 && at(lower) >= 0 && at(upper) > at(lower);
  }

  // The pixels of an area of the window (its own coordinates), three bytes (red, green, blue)
  // each, row by row.
  pixels(id: string, area: Geometry): Promise<Buffer> {
    return new Promise<Buffer>((resolve, reject) => {
      execFile(
        'import',
        ['-window', id, '-crop', `${area.width}x${area.height}+${area.x}+${area.y}`, '+repage', '-depth', '8', 'rgb:-'],
        { env: { PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: this.display }, encoding: 'buffer', timeout: WINDOW_LIMIT_MS },
        (error, stdout) => (error ? reject(error) : resolve(stdout)),
      );
    });
  }

  async screenshot(file: string): Promise<void> {
    await this.x('import', '-window', 'root', file);
  }

  async stop(): Promise<void> {
    await stopChild(this.manager);
    await stopChild(this.server);
    started.delete(this.manager);
    started.delete(this.server);
  }
}

function run(tool: string, args: string[], env: Record<string, string>): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(
      tool,
      args,
      { env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env }, timeout: WINDOW_LIMIT_MS },
      (error, stdout, stderr) => {
        if (error) reject(new Error(`${tool} ${args.join(' ')}: ${error.message} ${stderr}`));
        else resolve(stdout);
      },
    );
  });
}

// The program on its desktop host in directories of its own (`root`), which outlive it: the
// browser host is started on the same data afterwards (`inspect`).
export class DesktopProgram {
  private output = '';
  private constructor(
    readonly root: string,
    private readonly child: ChildProcess,
  ) {
    const keep = (chunk: Buffer) => {
      this.output += chunk.toString('utf8');
      if (this.output.length > LOG_LIMIT) this.output = this.output.slice(-LOG_LIMIT);
    };
    child.stdout?.on('data', keep);
    child.stderr?.on('data', keep);
  }

  static newRoot(): string {
    const root = mkdtempSync(join(tmpdir(), 'orvix-desktop-'));
    for (const dir of ['data', 'config', 'cache']) mkdirSync(join(root, dir));
    mkdirSync(join(root, 'run'), { mode: 0o700 });
    return root;
  }

  static start(desktop: Desktop, root: string, env: Record<string, string> = {}): DesktopProgram {
    const child = spawn(programPath(), [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        DISPLAY: desktop.display,
        GDK_BACKEND: 'x11',
        NO_AT_BRIDGE: '1',
        HOME: root,
        XDG_DATA_HOME: join(root, 'data'),
        XDG_CONFIG_HOME: join(root, 'config'),
        XDG_CACHE_HOME: join(root, 'cache'),
        XDG_RUNTIME_DIR: join(root, 'run'),
        ORVIX_HOST: 'gtk',
        ORVIX_OLLAMA_URL: 'http://127.0.0.1:9',
        SDL_AUDIODRIVER: 'dummy',
        NO_COLOR: '1',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    started.add(child);
    return new DesktopProgram(root, child);
  }

  log(): string {
    return this.output;
  }

  // Closes the main window as a person does (Alt+F4 with it in front). Without a tray on this
  // desktop that ends the program, once its pages have saved what they still hold.
  async close(desktop: Desktop): Promise<void> {
    const main = await desktop.window('Orvix');
    await desktop.x('xdotool', 'windowactivate', '--sync', main);
    await desktop.key('alt+F4');
    const code = await Promise.race([ended(this.child), sleep(STOP_LIMIT_MS).then(() => 'late' as const)]);
    started.delete(this.child);
    if (code === 'late') {
      this.child.kill('SIGKILL');
      await ended(this.child);
      throw new Error(`the program did not end when its main window closed:\n${this.output}`);
    }
    if (code !== 0) throw new Error(`the program ended with ${code}:\n${this.output}`);
  }

  // Sends the program a signal, as a logout, a shutdown or a terminal does; resolves with its
  // exit status once it has ended (128 + the signal's number when the signal itself ended it).
  async signal(signal: NodeJS.Signals): Promise<number> {
    const ending = new Promise<number>((resolve) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) resolve(status(this.child));
      else this.child.once('exit', () => resolve(status(this.child)));
    });
    this.child.kill(signal);
    const code = await Promise.race([ending, sleep(STOP_LIMIT_MS).then(() => 'late' as const)]);
    started.delete(this.child);
    if (code === 'late') {
      this.child.kill('SIGKILL');
      await ended(this.child);
      throw new Error(`the program did not end on ${signal}:\n${this.output}`);
    }
    return code;
  }

  async kill(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await ended(this.child);
    }
    started.delete(this.child);
  }
}

// Runs `journey` on a fresh desktop with the program on the data in `root` (`env` added to its
// environment); a failure leaves a screenshot and the program's output in the log folder under
// `name`.
export async function onDesktop(
  name: string,
  root: string,
  journey: (desktop: Desktop, program: DesktopProgram) => Promise<void>,
  env: Record<string, string> = {},
): Promise<void> {
  const desktop = await Desktop.start();
  const program = DesktopProgram.start(desktop, root, env);
  try {
    await journey(desktop, program);
  } catch (error) {
    mkdirSync(logFolder, { recursive: true });
    await desktop.screenshot(join(logFolder, `${name}.png`)).catch(() => undefined);
    writeFileSync(join(logFolder, `${name}.log`), program.log());
    throw error;
  } finally {
    await program.kill();
    await desktop.stop();
  }
}

// Rows of the program's database, read (read-only) while the program runs: what a journey waits
// for before it goes on. The program's state itself is checked through `inspect`.
export async function rows<T>(root: string, sql: string): Promise<T[]> {
  const file = join(root, 'data', identifier, 'orvix.db');
  const out = await run('sqlite3', ['-readonly', '-json', file, sql], {}).catch(() => '');
  return out.trim() ? (JSON.parse(out) as T[]) : [];
}

// The program's browser host on the same data, for the command client.
export function inspect(root: string): Promise<Program> {
  return Program.start({ root });
}
