import { vi } from 'vitest';

export interface ShellCall {
  url: string;
  cmd: string;
  method: string | undefined;
  contentType: string | null;
  args: unknown;
}

export type Reply = { status: number; body: string } | { fail: Error };

/**
 * Stands in for the shell's `ipc` scheme: records every request the bridge
 * makes and answers with the reply set for its command (200 "null" by default).
 */
export function installFakeShell() {
  const calls: ShellCall[] = [];
  const replies = new Map<string, Reply | ((call: ShellCall) => Reply | Promise<Reply>)>();

  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const prefix = 'ipc://localhost/';
    if (!url.startsWith(prefix)) throw new TypeError(`unexpected URL ${url}`);
    const call: ShellCall = {
      url,
      cmd: decodeURIComponent(url.slice(prefix.length)),
      method: init?.method,
      contentType: new Headers(init?.headers).get('Content-Type'),
      args: JSON.parse(String(init?.body)),
    };
    calls.push(call);
    const configured = replies.get(call.cmd);
    const reply = typeof configured === 'function' ? await configured(call) : (configured ?? { status: 200, body: 'null' });
    if ('fail' in reply) throw reply.fail;
    return new Response(reply.body, { status: reply.status });
  });
  vi.stubGlobal('fetch', fetchMock);

  return {
    calls,
    reply(cmd: string, reply: Reply | ((call: ShellCall) => Reply | Promise<Reply>)) {
      replies.set(cmd, reply);
    },
    callsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd);
    },
    reset() {
      calls.length = 0;
      replies.clear();
    },
  };
}

/** Delivers an event the way the shell does: through the page's receiver. */
export function shellEmit(event: string, payload?: unknown) {
  const receiver = (globalThis as { __CORV_IPC__?: { emit(e: string, p?: unknown): void } }).__CORV_IPC__;
  if (!receiver) throw new Error('the bridge installed no __CORV_IPC__ receiver');
  receiver.emit(event, payload);
}

/** Lets pending promise callbacks run. */
export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}
