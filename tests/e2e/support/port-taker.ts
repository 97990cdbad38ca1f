// Starts taker-server.mjs (another account's server that takes the program's port the moment it is
// free) and gathers what it records.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export interface Taken {
  upgrade?: boolean;
  method: string;
  url: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

export interface PortTaker {
  // Whether it has the port.
  readonly listening: boolean;
  // Every request that reached it, in order.
  readonly seen: Taken[];
  stop(): Promise<void>;
}

const script = fileURLToPath(new URL('./taker-server.mjs', import.meta.url));

export function takePortWhenFree(port: number): PortTaker {
  const child = spawn(process.execPath, [script, String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const state = { listening: false, seen: [] as Taken[] };
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk: string) => {
    rest += chunk;
    let end: number;
    while ((end = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, end);
      rest = rest.slice(end + 1);
      const event = JSON.parse(line) as Partial<Taken> & { listening?: boolean };
      if (event.listening) state.listening = true;
      else state.seen.push(event as Taken);
    }
  });
  const exited = new Promise<void>((resolve) => child.on('exit', () => resolve()));
  process.on('exit', () => child.kill('SIGKILL'));
  return {
    get listening() {
      return state.listening;
    },
    seen: state.seen,
    stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}
