// Runs the built pages in headless Chromium, served from loopback under the
// application's content security policy, with the shell replaced by a fake
// bridge that records every command and lets the test answer and push events.

import { createServer, type Server } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';
import { loadContract } from '../support/contract';

const DEFAULT_DIST = fileURLToPath(new URL('../../../build/ui/dist', import.meta.url));
export const DIST = process.env.CORV_UI_DIST || DEFAULT_DIST;

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function policyHeader(): string {
  return loadContract()
    .contentSecurityPolicy.map(([name, sources]) => `${name} ${sources}`)
    .join('; ');
}

export async function serveDist(): Promise<{ origin: string; close(): Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error(`no built front-end in ${DIST}: build the launcher first, or set CORV_UI_DIST`);
  }
  const policy = policyHeader();
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('no port');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

function chromiumPath(): string {
  for (const p of [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) if (p && existsSync(p)) return p;
  throw new Error("Debian's chromium is not installed (apt-get install chromium)");
}

export async function launchBrowser(): Promise<{ browser: Browser; close(): Promise<void> }> {
  // Playwright gives the browser a fresh profile folder of its own.
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Reply = { status: number; body: unknown } | { pending: Promise<{ status: number; body: unknown }> };
export type Answer = (args: Record<string, unknown>, calls: Call[]) => Reply | unknown;

export const ok = (body: unknown): Reply => ({ status: 200, body });
export const fail = (code: string, message = `${code} failure`): Reply => ({ status: 400, body: { code, message } });

function isReply(v: unknown): v is Reply {
  return typeof v === 'object' && v !== null && ('pending' in v || ('status' in v && 'body' in v));
}

const FAKE_FETCH = `(() => {
  const real = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    if (!url.startsWith('ipc://localhost/')) return real(input, init);
    const cmd = decodeURIComponent(url.slice('ipc://localhost/'.length));
    const reply = await window.__fakeIpc(cmd, init && init.body ? String(init.body) : '{}');
    return new Response(reply.body, { status: reply.status });
  };
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => { window.__clipboard = t; } } });
})();`;

/** A page of the application with the fake shell behind it. */
export class FakeShell {
  readonly calls: Call[] = [];
  private answers = new Map<string, Answer>();

  constructor(
    readonly page: Page,
    defaults: Record<string, Answer>,
  ) {
    for (const [cmd, a] of Object.entries(defaults)) this.answers.set(cmd, a);
  }

  static async open(context: BrowserContext, url: string, defaults: Record<string, Answer>, before?: (shell: FakeShell) => Promise<void>) {
    const page = await context.newPage();
    const shell = new FakeShell(page, defaults);
    await page.exposeFunction('__fakeIpc', (cmd: string, body: string) => shell.handle(cmd, JSON.parse(body)));
    await page.exposeFunction('__fakeSettle', () => null);
    await page.addInitScript(FAKE_FETCH);
    if (before) await before(shell);
    await page.goto(url);
    return shell;
  }

  answer(cmd: string, a: Answer) {
    this.answers.set(cmd, a);
  }

  names(): string[] {
    return this.calls.filter((c) => !c.cmd.startsWith('plugin:')).map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  private async handle(cmd: string, args: Record<string, unknown>) {
    this.calls.push({ cmd, args });
    const a = this.answers.get(cmd);
    let reply: unknown = a ? a(args, this.calls) : cmd.startsWith('plugin:') ? ok(null) : fail('internal', `${cmd} is not available in this build`);
    if (!isReply(reply)) reply = ok(reply);
    const r = reply as Reply;
    const settled = 'pending' in r ? await r.pending : r;
    return { status: settled.status, body: JSON.stringify(settled.body) };
  }

  /**
   * Returns once every command the page sent before this call has reached the shell (the page's calls
   * arrive in order) and the page has run the tasks that were waiting, React's renders among them, a few
   * times over: what the answers so far change is in the document. For the checks that something did
   * not happen; it does not move a page's installed clock.
   */
  async settle() {
    await this.page.evaluate(async () => {
      await (window as unknown as { __fakeSettle(): Promise<void> }).__fakeSettle();
      for (let i = 0; i < 3; i++) {
        await new Promise<void>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      }
    });
  }

  /** Sends message number `index` on the channel the page passed as "__CHANNEL__:<id>". */
  async channel(ref: unknown, index: number, payload: unknown) {
    const id = Number(String(ref).replace(/^__CHANNEL__:/, ''));
    await this.page.evaluate(
      ([i, n, p]) => (globalThis as unknown as { __CORV_IPC__: { channel(i: number, n: number, p: unknown): void } }).__CORV_IPC__.channel(i as number, n as number, p),
      [id, index, payload],
    );
  }

  async emit(event: string, payload: unknown = null) {
    await this.page.evaluate(([e, p]) => (globalThis as unknown as { __CORV_IPC__: { emit(e: string, p: unknown): void } }).__CORV_IPC__.emit(e as string, p), [event, payload]);
  }
}

/** Requests that would leave the machine end here; loopback passes. */
export async function keepOnLoopback(context: BrowserContext) {
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    return route.abort();
  });
}

export const SCREENSHOTS = process.env.CORV_SCREENSHOTS || fileURLToPath(new URL('../../../build/screenshots/browser', import.meta.url));

export const shot = (page: Page, name: string) => page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });

/** Waits, in real time, until `check` holds (a recorded call, usually). */
export async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** One browser and one page server for the test file that calls it. */
export function useBrowser() {
  const env = {} as { browser: Browser; origin: string };
  let closeBrowser: (() => Promise<void>) | undefined;
  let server: Awaited<ReturnType<typeof serveDist>> | undefined;
  beforeAll(async () => {
    server = await serveDist();
    env.origin = server.origin;
    const launched = await launchBrowser();
    env.browser = launched.browser;
    closeBrowser = launched.close;
    mkdirSync(SCREENSHOTS, { recursive: true });
  });
  afterAll(async () => {
    await closeBrowser?.();
    await server?.close();
  });
  return env;
}

/** A fresh main-window-sized browser context for each test, kept on loopback. */
export function useContext(env: { browser: Browser }, options: BrowserContextOptions = {}) {
  const holder = {} as { context: BrowserContext };
  beforeEach(async () => {
    holder.context = await env.browser.newContext({ viewport: { width: 1280, height: 760 }, ...options });
    await keepOnLoopback(holder.context);
  });
  afterEach(async () => {
    await holder.context.close();
  });
  return holder;
}
