// The transport to the desktop shell: commands go out as POST requests on the
// shell's `ipc` scheme, events come back through `window.__CORV_IPC__.emit`,
// which the shell evaluates in the page. The rest of the bridge calls the
// shell through `callShell` and listens through `on`, typed from the
// contract; `invoke` and `listen` take any name and stay inside the bridge.

import { deliver } from './channel';
import type { Events, ShellCommands } from './contract.gen';
import type { UnlistenFn } from './types';

export type CommandArgs = Record<string, unknown>;

const IPC_ORIGIN = 'ipc://localhost/';

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  try {
    return String(err);
  } catch {
    return 'unknown error';
  }
}

/**
 * Calls a command of the backend or of the shell. Resolves with the reply's JSON
 * value; rejects with the parsed error body (a `CommandError` object, or the
 * shell's own refusal text), or with a message string when no reply arrived.
 */
export async function invoke<T>(cmd: string, args?: CommandArgs): Promise<T> {
  let response: Response;
  let body: string;
  try {
    response = await fetch(IPC_ORIGIN + encodeURIComponent(cmd), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
    body = await response.text();
  } catch (err) {
    throw messageOf(err);
  }

  if (response.status === 200) {
    // A command whose result is unit may come back with an empty body.
    if (body.trim() === '') return null as T;
    try {
      return JSON.parse(body) as T;
    } catch {
      throw `${cmd}: unreadable reply`;
    }
  }

  let failure: unknown;
  try {
    failure = JSON.parse(body);
  } catch {
    // Not the JSON the shell promises: still reject with something a view can show.
    failure = body.trim() !== '' ? body : `${cmd} failed with status ${response.status}`;
  }
  throw failure;
}

/** Calls a shell command with the arguments and answer the contract gives it. */
export function callShell<C extends keyof ShellCommands>(
  command: C,
  args: ShellCommands[C]['args'],
): Promise<ShellCommands[C]['answer']> {
  return invoke<ShellCommands[C]['answer']>(command, args);
}

type Handler = (payload: unknown) => void;

interface Subscription {
  handlers: Set<Handler>;
  // Settles when the shell has accepted the subscription of this page.
  registered: Promise<void>;
}

const subscriptions = new Map<string, Subscription>();
// The shell's unlisten of an event, still in flight; a new listen of the same
// event waits for it so that the shell sees the two in order.
const pendingUnlisten = new Map<string, Promise<void>>();

function dispatch(event: string, payload: unknown): void {
  const sub = subscriptions.get(event);
  if (!sub) return;
  // A handler may unsubscribe while the event is being delivered.
  for (const handler of [...sub.handlers]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`handler of ${event} failed`, err);
    }
  }
}

export interface IpcReceiver {
  emit(event: string, payload?: unknown): void;
  channel(id: number, index: number, payload?: unknown): void;
}

const receiver: IpcReceiver = Object.freeze({
  emit(event: string, payload?: unknown) {
    dispatch(event, payload);
  },
  channel(id: number, index: number, payload?: unknown) {
    deliver(id, index, payload);
  },
});

declare global {
  var __CORV_IPC__: IpcReceiver | undefined;
}

function installReceiver(): void {
  if (globalThis.__CORV_IPC__ !== undefined) return;
  // Fixed in place: no other script of the page can redirect the shell's events.
  Object.defineProperty(globalThis, '__CORV_IPC__', {
    value: receiver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

installReceiver();

/**
 * Subscribes `handler` to a shell event. The shell is asked once per event and
 * page, however many handlers listen to it, and is told to stop only when the
 * last of them unsubscribes, so one view's unlisten never cuts off another's.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  let sub = subscriptions.get(event);
  if (!sub) {
    const before = pendingUnlisten.get(event) ?? Promise.resolve();
    const created: Subscription = {
      handlers: new Set(),
      registered: before.then(() => callShell('plugin:event|listen', { event })).then(() => undefined),
    };
    created.registered.catch(() => {
      // Let the next listen ask the shell again.
      if (subscriptions.get(event) === created) subscriptions.delete(event);
    });
    subscriptions.set(event, created);
    sub = created;
  }
  const current = sub;
  // A wrapper of its own, so the same function subscribed twice is two subscriptions.
  const entry: Handler = (payload) => handler(payload as T);
  current.handlers.add(entry);
  try {
    await current.registered;
  } catch (err) {
    current.handlers.delete(entry);
    throw err;
  }

  let active = true;
  return () => {
    if (!active) return;
    active = false;
    current.handlers.delete(entry);
    if (current.handlers.size > 0 || subscriptions.get(event) !== current) return;
    subscriptions.delete(event);
    const done = callShell('plugin:event|unlisten', { event }).then(
      () => undefined,
      (err) => console.warn(`unlisten of ${event} failed`, err),
    );
    pendingUnlisten.set(event, done);
    void done.then(() => {
      if (pendingUnlisten.get(event) === done) pendingUnlisten.delete(event);
    });
  };
}

/** Subscribes `handler` to an event of the contract, with the payload it gives the event. */
export function on<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): Promise<UnlistenFn> {
  return listen<Events[E]>(event, handler);
}

/**
 * Registers a group of subscriptions that a view keeps together: all of them,
 * or, when one fails to register, none (those already in place are dropped and
 * the first failure is passed on).
 */
export async function listenTogether(subscriptions: Promise<UnlistenFn>[]): Promise<UnlistenFn[]> {
  const registered: UnlistenFn[] = [];
  let failure: { reason: unknown } | null = null;
  for (const r of await Promise.allSettled(subscriptions)) {
    if (r.status === 'fulfilled') registered.push(r.value);
    else failure ??= { reason: r.reason };
  }
  if (failure === null) return registered;
  for (const unlisten of registered) unlisten();
  throw failure.reason;
}

// Elements marked `data-drag-region` move the frameless window, as a native
// title bar would; controls inside such a region keep their own clicks.
const NOT_DRAGGABLE = 'button, a, input, textarea, select, label, [role="button"], [data-no-drag]';

function onDragRegionMouseDown(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target;
  if (!(target instanceof Element)) return;
  const region = target.closest('[data-drag-region]');
  if (!region) return;
  const control = target.closest(NOT_DRAGGABLE);
  if (control && region.contains(control)) return;
  e.preventDefault();
  const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
  callShell(cmd, {}).catch((err) => console.warn(`${cmd} failed`, err));
}

export function installDragRegions(doc: Document): void {
  doc.addEventListener('mousedown', onDragRegionMouseDown);
}

if (typeof document !== 'undefined') installDragRegions(document);
