import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Process, Updater } from '../src/bridge';
import type { DownloadEvent, UpdateDescriptor } from '../src/bridge';
import { installFakeShell, settle } from './support/fake-shell';

let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const update: UpdateDescriptor = { rid: 7, currentVersion: '0.1.16', version: '0.2.0', date: null, body: null, rawJson: {} };

function channelMessage(id: number, index: number, payload: unknown) {
  const receiver = (globalThis as { __CORV_IPC__?: { channel(id: number, i: number, p: unknown): void } }).__CORV_IPC__;
  receiver!.channel(id, index, payload);
}

describe('updater commands', () => {
  it('check and restart call the shell commands with no arguments', async () => {
    shell.reply('plugin:updater|check', { status: 200, body: JSON.stringify(update) });
    await expect(Updater.check()).resolves.toStrictEqual(update);
    await Process.restart();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toStrictEqual([
      ['plugin:updater|check', {}],
      ['plugin:process|restart', {}],
    ]);
  });

  it('download_and_install passes the resource id and a channel whose messages arrive in the order sent', async () => {
    let release!: () => void;
    shell.reply('plugin:updater|download_and_install', () => new Promise((r) => (release = () => r({ status: 200, body: 'null' }))));
    const seen: DownloadEvent[] = [];
    const done = Updater.downloadAndInstall(update, (e) => seen.push(e));
    await settle();
    const args = shell.callsOf('plugin:updater|download_and_install')[0].args as { rid: number; onEvent: string };
    expect(args.rid).toBe(7);
    const id = Number(/^__CHANNEL__:(\d+)$/.exec(args.onEvent)![1]);

    const started = { event: 'Started', data: { contentLength: 10 } };
    const progress = { event: 'Progress', data: { chunkLength: 10 } };
    const finished = { event: 'Finished' };
    // The page may receive them out of order; the shell's numbering puts them back.
    channelMessage(id, 1, progress);
    expect(seen).toStrictEqual([]);
    channelMessage(id, 0, started);
    channelMessage(id, 2, finished);
    channelMessage(id, 2, finished);
    channelMessage(id + 1000, 3, finished);
    expect(seen).toStrictEqual([started, progress, finished]);
    release();
    await done;
  });

  it('rejects with the shell\u2019s text when the install fails', async () => {
    shell.reply('plugin:updater|download_and_install', { status: 400, body: '"invalid data: update signature: the package was signed with another key"' });
    await expect(Updater.downloadAndInstall(update, () => {})).rejects.toBe(
      'invalid data: update signature: the package was signed with another key',
    );
  });
});
