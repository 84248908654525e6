/// <reference types="node" />
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

// A stand-in for the PC's HTTP API on the loopback address, for tests that drive real
// screens in a simulated document: each route answers from the test's own state, and a
// route can be held so the test decides when its answer arrives.

export interface Seen { method: string; path: string; body: unknown; headers: Record<string, string | string[] | undefined> }
/** A body to send as JSON with 200, `undefined` for 204, or a status with a body. */
export type Answer = unknown | { status: number; body: unknown };
type Handler = (body: unknown) => Answer;

interface Hold { arrived: () => void; release: Promise<void> }

export class FakePC {
  readonly seen: Seen[] = [];
  private routes = new Map<string, Handler>();
  private holds = new Map<string, Hold>();
  private server: Server | null = null;

  on(method: string, path: string, h: Handler): this {
    this.routes.set(`${method} ${path}`, h);
    return this;
  }

  /**
   * Holds the next request to a route: its answer is made when it arrives, as the PC would,
   * and sent when `release` is called.
   */
  hold(method: string, path: string): { arrived: Promise<void>; release: () => void } {
    let arrived!: () => void;
    let release!: () => void;
    const a = new Promise<void>((r) => { arrived = r; });
    const r = new Promise<void>((res) => { release = res; });
    this.holds.set(`${method} ${path}`, { arrived, release: r });
    return { arrived: a, release };
  }

  requests(method: string, path: string): Seen[] {
    return this.seen.filter((s) => s.method === method && s.path === path);
  }

  async start(): Promise<string> {
    this.server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        const key = `${req.method} ${req.url}`;
        const text = Buffer.concat(chunks).toString('utf8');
        let body: unknown = null;
        try { body = text ? JSON.parse(text) : null; } catch { body = text; }
        this.seen.push({ method: req.method ?? '', path: req.url ?? '', body, headers: req.headers });
        const h = this.routes.get(key);
        let status = 404;
        let out: unknown = { error: 'no such API endpoint' };
        if (h) {
          const a = h(body);
          if (a === undefined) { status = 204; out = undefined; }
          else if (a && typeof a === 'object' && 'status' in a && 'body' in a) ({ status, body: out } = a as { status: number; body: unknown });
          else { status = 200; out = a; }
        }
        const send = () => {
          if (out === undefined) { res.writeHead(status).end(); return; }
          res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(out));
        };
        const held = this.holds.get(key);
        if (held) {
          this.holds.delete(key);
          held.arrived();
          void held.release.then(send);
        } else send();
      });
    });
    await new Promise<void>((r) => this.server!.listen(0, '127.0.0.1', r));
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    const s = this.server;
    this.server = null;
    if (!s) return;
    s.closeAllConnections();
    await new Promise<void>((r) => s.close(() => r()));
  }
}
