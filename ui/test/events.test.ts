import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EVENTS, LauncherApi, listenTogether } from '../src/bridge';
import { listen } from '../src/bridge/ipc';
import { installFakeShell, settle, shellEmit } from './support/fake-shell';

let shell: ReturnType<typeof installFakeShell>;
const cleanup: (() => void)[] = [];

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(async () => {
  while (cleanup.length > 0) cleanup.pop()!();
  await settle();
  vi.unstubAllGlobals();
});

async function subscribe(p: Promise<() => void>) {
  const unlisten = await p;
  cleanup.push(unlisten);
  return unlisten;
}

describe('event subscriptions', () => {
  const progress = { kind: 'files', done_files: 3, total_files: 9, done_bytes: 10, total_bytes: 90, background: false };
  const gameState = { modeId: 'survie', state: 'stopped', background: false, error: { code: 'game_crashed', message: 'exit 1' } };
  const lines = [{ stream: 'stdout', line: '[main] hello' }];
  const login = { state: 'success', account: { uuid: 'u', username: 'Steve', kind: 'microsoft' } };

  it.each([
    ['onProgress', 'corv://progress', progress],
    ['onGameLog', 'corv://game-log', lines],
    ['onGameState', 'corv://game-state', gameState],
    ['onMsLogin', 'corv://ms-login', login],
  ] as const)('%s listens to %s and hands the payload over', async (method, event, payload) => {
    const handler = vi.fn();
    await subscribe(LauncherApi[method](handler));
    expect(shell.callsOf('plugin:event|listen').map((c) => c.args)).toStrictEqual([{ event }]);
    shellEmit(event, payload);
    expect(handler).toHaveBeenCalledExactlyOnceWith(payload);
  });

  it('onVisibility hands over the boolean alone', async () => {
    const handler = vi.fn();
    await subscribe(LauncherApi.onVisibility(handler));
    expect(shell.callsOf('plugin:event|listen')[0].args).toStrictEqual({ event: 'corv://visibility' });
    shellEmit('corv://visibility', { visible: false });
    shellEmit('corv://visibility', { visible: true });
    expect(handler.mock.calls).toStrictEqual([[false], [true]]);
  });

  it('onModesChanged calls the handler with nothing', async () => {
    const handler = vi.fn();
    await subscribe(LauncherApi.onModesChanged(handler));
    expect(shell.callsOf('plugin:event|listen')[0].args).toStrictEqual({ event: 'corv://modes-changed' });
    shellEmit('corv://modes-changed', null);
    expect(handler.mock.calls).toStrictEqual([[]]);
  });

  it('names the six backend events and the shell\'s resize event', () => {
    expect(Object.values(EVENTS).sort()).toStrictEqual([
      'corv://game-log',
      'corv://game-state',
      'corv://modes-changed',
      'corv://ms-login',
      'corv://progress',
      'corv://visibility',
      'window://resized',
    ]);
  });

  it('delivers nothing after unlisten, and tells the shell', async () => {
    const handler = vi.fn();
    const unlisten = await LauncherApi.onGameState(handler);
    unlisten();
    await settle();
    expect(shell.callsOf('plugin:event|unlisten').map((c) => c.args)).toStrictEqual([{ event: 'corv://game-state' }]);
    shellEmit('corv://game-state', gameState);
    expect(handler).not.toHaveBeenCalled();
    unlisten();
    await settle();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('keeps one shell subscription per event while several handlers listen', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const [u1, u2] = await Promise.all([listen('x://shared', first), listen('x://shared', second)]);
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(1);

    u1();
    await settle();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(0);
    shellEmit('x://shared', 1);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(1);

    u2();
    await settle();
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  it('subscribes the same function twice as two subscriptions', async () => {
    const handler = vi.fn();
    const u1 = await subscribe(listen('x://twice', handler));
    await subscribe(listen('x://twice', handler));
    shellEmit('x://twice', 'a');
    expect(handler).toHaveBeenCalledTimes(2);
    u1();
    shellEmit('x://twice', 'b');
    expect(handler).toHaveBeenCalledTimes(3);
  });

  it('asks the shell again after the last handler left, once its unlisten is through', async () => {
    const order: string[] = [];
    shell.reply('plugin:event|unlisten', async (call) => {
      await settle();
      order.push(`unlisten ${(call.args as { event: string }).event}`);
      return { status: 200, body: 'null' };
    });
    shell.reply('plugin:event|listen', (call) => {
      order.push(`listen ${(call.args as { event: string }).event}`);
      return { status: 200, body: 'null' };
    });
    const u = await listen('x://again', () => {});
    u();
    const handler = vi.fn();
    await subscribe(listen('x://again', handler));
    expect(order).toStrictEqual(['listen x://again', 'unlisten x://again', 'listen x://again']);
    shellEmit('x://again', 7);
    expect(handler).toHaveBeenCalledWith(7);
  });

  it('drops a whole group when one of its subscriptions is refused', async () => {
    shell.reply('plugin:event|listen', (call) =>
      (call.args as { event: string }).event === 'x://refused'
        ? { status: 403, body: '"Command plugin:event|listen not allowed by ACL"' }
        : { status: 200, body: 'null' },
    );
    const handler = vi.fn();
    await expect(listenTogether([listen('x://one', handler), listen('x://refused', handler), listen('x://two', handler)])).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    await settle();
    shellEmit('x://one', 1);
    shellEmit('x://two', 2);
    expect(handler).not.toHaveBeenCalled();
    expect(shell.callsOf('plugin:event|unlisten').map((c) => c.args)).toStrictEqual([{ event: 'x://one' }, { event: 'x://two' }]);
  });

  it('rejects when the shell refuses the subscription, leaving no handler behind', async () => {
    shell.reply('plugin:event|listen', { status: 403, body: '"Command plugin:event|listen not allowed by ACL"' });
    const handler = vi.fn();
    await expect(listen('x://refused', handler)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    shellEmit('x://refused', 1);
    expect(handler).not.toHaveBeenCalled();

    // A later attempt asks the shell again.
    shell.reply('plugin:event|listen', { status: 200, body: 'null' });
    await subscribe(listen('x://refused', handler));
    expect(shell.callsOf('plugin:event|listen')).toHaveLength(2);
    shellEmit('x://refused', 2);
    expect(handler).toHaveBeenCalledWith(2);
  });

  it('still delivers to the other handlers when one throws', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    await subscribe(listen('x://throws', () => {
      throw new Error('boom');
    }));
    await subscribe(listen('x://throws', after));
    shellEmit('x://throws', 'p');
    expect(after).toHaveBeenCalledWith('p');
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it('lets a handler unsubscribe another while an event is delivered', async () => {
    const second = vi.fn();
    let u2: () => void = () => {};
    await subscribe(listen('x://during', () => u2()));
    u2 = await listen('x://during', second);
    shellEmit('x://during', 1);
    shellEmit('x://during', 2);
    expect(second.mock.calls).toStrictEqual([[1]]);
  });

  it('ignores events nobody listens to', () => {
    expect(() => shellEmit('corv://nobody', { a: 1 })).not.toThrow();
  });

  it('keeps the receiver in place', () => {
    const descriptor = Object.getOwnPropertyDescriptor(globalThis, '__CORV_IPC__');
    expect(descriptor?.writable).toBe(false);
    expect(descriptor?.configurable).toBe(false);
  });
});
