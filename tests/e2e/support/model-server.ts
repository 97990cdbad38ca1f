// A model server on the loopback interface that answers the three requests the program makes of
// one: the installed models (GET /api/tags), embeddings (POST /api/embeddings) and a streamed chat
// (POST /api/chat, one JSON object a line). Tests set what it answers and read what it was asked.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll } from 'vitest';

export interface ModelRequest {
  method: string;
  path: string;
  body: unknown;
}

export interface ChatScript {
  // The answer's pieces, sent one a line, `delayMs` apart.
  pieces: string[];
  delayMs: number;
  // Instead of an answer: an HTTP status with a plain body, or a stream line {"error": text}
  // after the pieces.
  status?: number;
  streamError?: string;
}

const DIMENSIONS = 64;

function words(text: string): string[] {
  return text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
}

function hash(word: string): number {
  let h = 2166136261;
  for (let i = 0; i < word.length; i++) {
    h ^= word.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return (h >>> 0) % DIMENSIONS;
}

export class FakeModelServer {
  readonly requests: ModelRequest[] = [];
  models: string[] = ['llama3.2:3b', 'nomic-embed-text:latest'];
  chat: ChatScript = { pieces: ['Hello', ' from', ' the', ' fake', ' model.'], delayMs: 40 };
  // An HTTP status for every embedding request (e.g. 500), or none to answer normally.
  embedStatus: number | null = null;
  // While set, embedding requests wait unanswered (a model still loading) until released.
  holdEmbeddings = false;
  private held: (() => void)[] = [];
  // Words read as others before embedding ("fruit" → "apple"), so a test can make two texts
  // mean the same without sharing a word.
  synonyms: Record<string, string> = {};

  private constructor(
    private readonly server: Server,
    readonly url: string,
  ) {}

  static async start(): Promise<FakeModelServer> {
    let self: FakeModelServer | null = null;
    const server = createServer((req, res) => {
      if (self) void self.handle(req, res);
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address() as AddressInfo;
    self = new FakeModelServer(server, `http://127.0.0.1:${port}`);
    return self;
  }

  // The embedding of a text: words counted into buckets, normalised (same words, same vector).
  embed(text: string): number[] {
    const vector = new Array<number>(DIMENSIONS).fill(0);
    for (const word of words(text)) vector[hash(this.synonyms[word] ?? word)] += 1;
    const norm = Math.hypot(...vector) || 1;
    return vector.map((v) => v / norm);
  }

  // The embedding requests waiting now.
  get heldEmbeddings(): number {
    return this.held.length;
  }

  releaseEmbeddings(): void {
    this.holdEmbeddings = false;
    for (const release of this.held.splice(0)) release();
  }

  requestsTo(path: string): ModelRequest[] {
    return this.requests.filter((r) => r.path === path);
  }

  close(): Promise<void> {
    this.releaseEmbeddings();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    let text = '';
    for await (const chunk of req) text += String(chunk);
    let body: unknown = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    const path = (req.url ?? '/').split('?')[0];
    this.requests.push({ method: req.method ?? 'GET', path, body });
    const json = (status: number, value: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };

    if (req.method === 'GET' && path === '/api/tags') {
      json(200, { models: this.models.map((name) => ({ name, model: name })) });
    } else if (req.method === 'POST' && path === '/api/embeddings') {
      if (this.holdEmbeddings) await new Promise<void>((resolve) => this.held.push(resolve));
      if (this.embedStatus !== null) {
        json(this.embedStatus, { error: 'embedding failed' });
        return;
      }
      const prompt = (body as { prompt?: unknown } | null)?.prompt;
      json(200, { embedding: this.embed(typeof prompt === 'string' ? prompt : '') });
    } else if (req.method === 'POST' && path === '/api/chat') {
      await this.stream(res);
    } else {
      json(404, { error: `no route ${req.method} ${path}` });
    }
  }

  private async stream(res: ServerResponse): Promise<void> {
    const script = this.chat;
    if (script.status !== undefined) {
      res.writeHead(script.status, { 'Content-Type': 'text/plain' });
      res.end('model server failure');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    let closed = false;
    res.on('close', () => (closed = true));
    for (const content of script.pieces) {
      if (closed) return;
      res.write(`${JSON.stringify({ message: { role: 'assistant', content }, done: false })}\n`);
      await new Promise((resolve) => setTimeout(resolve, script.delayMs));
    }
    if (closed) return;
    if (script.streamError !== undefined) {
      res.end(`${JSON.stringify({ error: script.streamError })}\n`);
      return;
    }
    res.end(`${JSON.stringify({ message: { role: 'assistant', content: '' }, done: true })}\n`);
  }
}

// One fake model server for the tests of a file; declare it before `useProgram` and hand its
// address to the program: useProgram(() => ({ env: { ORVIX_OLLAMA_URL: models().url } })).
export function useModelServer(): () => FakeModelServer {
  let server: FakeModelServer | null = null;
  beforeAll(async () => {
    server = await FakeModelServer.start();
  });
  afterAll(async () => {
    const open = server;
    server = null;
    await open?.close();
  });
  return () => {
    if (!server) throw new Error('the model server is not running');
    return server;
  };
}
