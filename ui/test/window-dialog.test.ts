import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WINDOW_RESIZED_EVENT, WindowControls, open } from '../src/bridge';
import { installFakeShell, shellEmit } from './support/fake-shell';

let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('WindowControls', () => {
  it.each([
    ['minimize', 'plugin:window|minimize'],
    ['toggleMaximize', 'plugin:window|toggle_maximize'],
    ['close', 'plugin:window|close'],
    ['isMaximized', 'plugin:window|is_maximized'],
  ] as const)('%s calls %s on the current window', async (method, cmd) => {
    await WindowControls[method]();
    expect(shell.calls.map((c) => c.cmd)).toStrictEqual([cmd]);
  });

  it('isMaximized resolves with the shell answer', async () => {
    shell.reply('plugin:window|is_maximized', { status: 200, body: 'true' });
    await expect(WindowControls.isMaximized()).resolves.toBe(true);
  });

  it('a refused window command rejects with the shell text', async () => {
    shell.reply('plugin:window|minimize', { status: 403, body: '"Command plugin:window|minimize not allowed by ACL"' });
    await expect(WindowControls.minimize()).rejects.toBe('Command plugin:window|minimize not allowed by ACL');
  });

  it('onResized calls the handler with nothing on each resize of the window', async () => {
    const handler = vi.fn();
    const unlisten = await WindowControls.onResized(handler);
    expect(shell.callsOf('plugin:event|listen')[0].args).toStrictEqual({ event: WINDOW_RESIZED_EVENT });
    shellEmit(WINDOW_RESIZED_EVENT, { width: 1280, height: 800 });
    expect(handler.mock.calls).toStrictEqual([[]]);
    unlisten();
  });
});

describe('file dialog', () => {
  it('sends the frozen options as the one argument and gives the chosen path', async () => {
    shell.reply('plugin:dialog|open', { status: 200, body: '"/home/p/.minecraft/options.txt"' });
    const options = { filters: [{ name: 'Options', extensions: ['txt'] }] };
    await expect(open(options)).resolves.toBe('/home/p/.minecraft/options.txt');
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].cmd).toBe('plugin:dialog|open');
    expect(shell.calls[0].args).toStrictEqual({ options });
    expect(Object.isFrozen(options)).toBe(true);
  });

  it('gives null when the user cancels', async () => {
    shell.reply('plugin:dialog|open', { status: 200, body: 'null' });
    await expect(open({})).resolves.toBeNull();
  });
});
