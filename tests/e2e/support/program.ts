// The real program on its loopback browser host, in directories of its own: started, asked, and
// stopped as a user's terminal would (SIGTERM), its directories removed afterwards.
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach } from 'vitest';

export const repoRoot = fileURLToPath(new URL('../../../', import.meta.url));

// ORVIX_BINARY names another build of the program (an absolute path).
export function programPath(): string {
  return process.env.ORVIX_BINARY || join(repoRoot, 'build/release/app/orvix');
}

// The data directory is named by the identifier of config/app.json, as the program names it.
const identifier: string = JSON.parse(readFileSync(join(repoRoot, 'config/app.json'), 'utf8'))
  .identifier;

const STARTUP_LIMIT_MS = 60_000;
const STOP_LIMIT_MS = 30_000;
const LOG_LIMIT = 256 * 1024;

export interface HostFile {
  url: string;
  port: number;
  token: string;
}

export interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

// What the program answers a call or a page's socket that presents `headers` (an Authorization,
// a Cookie, the protocols a socket offers) and nothing else, from its own origin.
export interface Admission {
  status: number;
  // The protocol the program selected for an opened socket.
  protocol?: string;
}

// POST /ipc/invoke with `body` and `headers`; resolves with the status and the text answered. Each
// call has a connection of its own: one kept open between calls may be closed by the program as
// idle just as the next call goes out on it ("socket hang up").
function postInvoke(port: number, headers: Record<string, string>, body: string): Promise<{ status: number; text: string }> {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        agent: false,
        path: '/ipc/invoke',
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk: string) => (text += chunk));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

export async function callWith(port: number, headers: Record<string, string>): Promise<Admission> {
  const { status } = await postInvoke(port, headers, JSON.stringify({ cmd: 'ping', args: {} }));
  return { status };
}

export function socketWith(port: number, headers: Record<string, string>): Promise<Admission> {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1',
      port,
      path: '/ipc/ws?page=',
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        Origin: `http://127.0.0.1:${port}`,
        ...headers,
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      const protocol = res.headers['sec-websocket-protocol'];
      resolve({ status: res.statusCode ?? 0, protocol: typeof protocol === 'string' ? protocol : undefined });
    });
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode ?? 0 });
    });
    req.on('error', reject);
    req.end();
  });
}

// Programs still running when the test process ends are not left behind.
const running = new Set<ChildProcess>();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function readHostFile(file: string): HostFile | null {
  try {
    const parsed = JSON.parse(readFileSync(file, 'utf8')) as Partial<HostFile>;
    if (typeof parsed.url === 'string' && typeof parsed.token === 'string') {
      return parsed as HostFile;
    }
  } catch {
    // Not there yet (the program writes it whole, by renaming, once it listens).
  }
  return null;
}

export interface ProgramOptions {
  env?: Record<string, string>;
  // Directories another run of the program left (its data, runtime files, home): the program
  // starts on them, and they are the caller's to remove.
  root?: string;
}

export class Program {
  // Everything the program may write lives under `root`: data, runtime files, home.
  readonly root: string;
  readonly dataDir: string;
  readonly hostFile: string;
  private child!: ChildProcess;
  private exit!: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  private exited = false;
  private exitStatus: number | string | null = null;
  private output = '';
  // What the program wrote to its standard output alone.
  private stdout = '';
  private host: HostFile | null = null;

  private readonly ownsRoot: boolean;

  private constructor(
    private readonly extraEnv: Record<string, string>,
    root?: string,
  ) {
    this.ownsRoot = !root;
    this.root = root ?? mkdtempSync(join(tmpdir(), 'orvix-e2e-'));
    this.dataDir = join(this.root, 'data', identifier);
    this.hostFile = join(this.dataDir, 'web-host.json');
    mkdirSync(this.dataDir, { recursive: true });
    mkdirSync(join(this.root, 'run'), { recursive: true, mode: 0o700 });
    this.spawn();
  }

  private spawn(): void {
    const binary = programPath();
    this.exited = false;
    this.host = null;
    // A clean environment: no display (so the browser host), no way to a model server, silent
    // audio, and nothing of the user's own directories.
    const child = spawn(binary, [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        HOME: this.root,
        XDG_DATA_HOME: join(this.root, 'data'),
        XDG_RUNTIME_DIR: join(this.root, 'run'),
        XDG_CONFIG_HOME: join(this.root, 'config'),
        XDG_CACHE_HOME: join(this.root, 'cache'),
        ORVIX_HOST: 'web',
        ORVIX_OLLAMA_URL: 'http://127.0.0.1:9',
        SDL_AUDIODRIVER: 'dummy',
        NO_COLOR: '1',
        ...this.extraEnv,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child = child;
    running.add(child);
    const keep = (chunk: Buffer) => {
      this.output += chunk.toString('utf8');
      if (this.output.length > LOG_LIMIT) this.output = this.output.slice(-LOG_LIMIT);
    };
    child.stdout?.on('data', (chunk: Buffer) => {
      this.stdout += chunk.toString('utf8');
      if (this.stdout.length > LOG_LIMIT) this.stdout = this.stdout.slice(-LOG_LIMIT);
      keep(chunk);
    });
    child.stderr?.on('data', keep);
    this.exit = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exited = true;
        this.exitStatus = code ?? signal;
        running.delete(child);
        resolve({ code, signal });
      });
      child.on('error', (error) => {
        this.output += `\n(could not start ${binary}: ${error.message})\n`;
      });
    });
  }

  // Waits until the running program has written its address and token.
  private async listening(): Promise<void> {
    const deadline = Date.now() + STARTUP_LIMIT_MS;
    while (!this.host) {
      if (this.exited) {
        const log = this.log();
        this.removeDirectories();
        throw new Error(`the program ended (exit status ${this.exitStatus}) before it listened:\n${log}`);
      }
      if (Date.now() > deadline) {
        await this.kill();
        throw new Error(`the program wrote no ${this.hostFile}:\n${this.log()}`);
      }
      this.host = readHostFile(this.hostFile);
      if (!this.host) await sleep(50);
    }
  }

  // Ends the program as a user would (SIGTERM, exit status 0) and starts it again on the same
  // data. Pages opened before must load the new address (`pageUrl`).
  async restart(): Promise<void> {
    await this.end();
    this.output += '\n-- restarted --\n';
    this.spawn();
    await this.listening();
  }

  // Starts the program and waits until it has written its address and token. `env` adds to (or
  // overrides) its environment, e.g. ORVIX_OLLAMA_URL for a fake model server.
  static async start(options: ProgramOptions = {}): Promise<Program> {
    if (!existsSync(programPath())) {
      throw new Error(`no program at ${programPath()} (build it, or set ORVIX_BINARY)`);
    }
    const program = new Program(options.env ?? {}, options.root);
    await program.listening();
    return program;
  }

  get info(): HostFile {
    if (!this.host) throw new Error('the program is not listening');
    return this.host;
  }

  // The address a user opens, as the program prints it.
  get pageUrl(): string {
    return `${this.info.url.replace(/\/$/, '')}/?token=${this.info.token}`;
  }

  get databasePath(): string {
    return join(this.dataDir, 'orvix.db');
  }

  // What the program printed so far (the last part of it).
  log(): string {
    return this.output;
  }

  // What it printed on its standard output alone (the last part of it).
  printed(): string {
    return this.stdout;
  }

  // Calls a command through the plain HTTP form, as a tool with the token would; resolves with
  // the reply's envelope. The call waits, like every call, until the program has started.
  invoke(cmd: string, args: Record<string, unknown> = {}, label = 'main'): Promise<Envelope> {
    return this.post({ cmd, args, label });
  }

  // Calls a command as `invoke` does and resolves with its value; a failed call rejects with the
  // command's name and its error.
  async value<T>(cmd: string, args: Record<string, unknown> = {}, label = 'main'): Promise<T> {
    const reply = await this.invoke(cmd, args, label);
    if (!reply.ok) throw new Error(`${cmd} failed: ${JSON.stringify(reply.error)}`);
    return reply.value as T;
  }

  private async post(message: Record<string, unknown>): Promise<Envelope> {
    const cmd = String(message.cmd ?? message.op);
    const { port, token } = this.info;
    const { status, text } = await postInvoke(port, { Authorization: `Bearer ${token}` }, JSON.stringify(message));
    try {
      return JSON.parse(text) as Envelope;
    } catch {
      throw new Error(`${cmd}: HTTP ${status} answered ${JSON.stringify(text)}`);
    }
  }

  // Asks for one of the host's own operations through the plain HTTP form, as the page of the
  // window `label` would (for instance "event.emit" with {event, payload}).
  op(name: string, args: Record<string, unknown> = {}, label = 'main'): Promise<Envelope> {
    return this.post({ op: name, args, label });
  }

  // Ends the program with SIGTERM and waits for it: it must exit with status 0 and remove its
  // host file. The directories go in any case.
  async stop(): Promise<void> {
    try {
      await this.end();
    } finally {
      this.removeDirectories();
    }
  }

  private async end(): Promise<void> {
    if (this.exited) {
      const { code, signal } = await this.exit;
      throw new Error(`the program had already ended (${code ?? signal}):\n${this.log()}`);
    }
    this.child.kill('SIGTERM');
    const ended = await Promise.race([this.exit, sleep(STOP_LIMIT_MS).then(() => null)]);
    if (!ended) {
      await this.kill();
      throw new Error(`the program did not end on SIGTERM:\n${this.log()}`);
    }
    if (ended.code !== 0) {
      throw new Error(`the program ended with ${ended.code ?? ended.signal}:\n${this.log()}`);
    }
    if (existsSync(this.hostFile)) throw new Error('the program left its host file behind');
  }

  private async kill(): Promise<void> {
    if (!this.exited) {
      this.child.kill('SIGKILL');
      await this.exit;
    }
    this.removeDirectories();
  }

  private removeDirectories(): void {
    if (this.ownsRoot) rmSync(this.root, { recursive: true, force: true });
  }
}

// One program for the tests of a file: started before the first, stopped after the last. When a
// test fails, the program's output is printed with it.
// `options` may be a function, called when the program starts (after the other hooks declared
// before this one, such as a fake model server's, have run).
export function useProgram(options?: ProgramOptions | (() => ProgramOptions)): () => Program {
  let program: Program | null = null;
  beforeAll(async () => {
    program = await Program.start(typeof options === 'function' ? options() : options);
  });
  beforeEach(({ onTestFailed }) => {
    onTestFailed(() => {
      if (program) console.error(`-- the program's output --\n${program.log()}`);
    });
  });
  afterAll(async () => {
    const started = program;
    program = null;
    await started?.stop();
  });
  return () => {
    if (!program) throw new Error('the program is not running');
    return program;
  };
}
