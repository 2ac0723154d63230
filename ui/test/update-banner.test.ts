import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent, UpdateDescriptor } from '../src/bridge';
import { UpdateBannerController } from '../src/main/update/controller';
import type { UpdaterPort } from '../src/main/update/controller';
import { secondLine } from '../src/main/UpdateBanner';

function descriptor(version: string): UpdateDescriptor {
  return { rid: 1, currentVersion: '0.1.16', version, date: null, body: null, rawJson: { version } };
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A fake updater: the offered version is set per test; each install waits for
// the test to settle it and hands the test its event callback.
function fakePort(offered: () => UpdateDescriptor | null | Error) {
  const installs: { events: (e: DownloadEvent) => void; done: Deferred<void> }[] = [];
  const port = {
    check: vi.fn(async () => {
      const v = offered();
      if (v instanceof Error) throw v;
      return v;
    }),
    downloadAndInstall: vi.fn((_u: UpdateDescriptor, events: (e: DownloadEvent) => void) => {
      const done = deferred<void>();
      installs.push({ events, done });
      return done.promise;
    }),
    restart: vi.fn(async () => null),
  } satisfies UpdaterPort;
  return { port, installs };
}

async function flush() {
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('checking', () => {
  it('announces a newer version, checks every 15 minutes while idle and never while a version is shown', async () => {
    let offered: UpdateDescriptor | null = null;
    const { port } = fakePort(() => offered);
    const c = new UpdateBannerController(port);
    const stop = c.start();
    await flush();
    expect(port.check).toHaveBeenCalledTimes(1);
    expect(c.getState().phase).toBe('idle');

    offered = descriptor('0.2.0');
    await vi.advanceTimersByTimeAsync(15 * 60 * 1000);
    expect(port.check).toHaveBeenCalledTimes(2);
    expect(c.getState()).toMatchObject({ phase: 'available', countdown: 60, update: { version: '0.2.0' } });

    // Focus ten times while "available": no check at all.
    for (let i = 0; i < 10; i++) await c.check();
    expect(port.check).toHaveBeenCalledTimes(2);
    stop();
  });

  it('makes one check per focus while idle', async () => {
    const { port } = fakePort(() => null);
    const c = new UpdateBannerController(port);
    for (let i = 0; i < 10; i++) await c.check();
    expect(port.check).toHaveBeenCalledTimes(10);
  });

  it('logs a failed check and changes nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { port } = fakePort(() => new Error('offline'));
    const c = new UpdateBannerController(port);
    await c.check();
    expect(warn).toHaveBeenCalledWith('update check failed', expect.any(Error));
    expect(c.getState().phase).toBe('idle');
  });

  it('keeps a dismissed version hidden and announces the next one', async () => {
    let offered = descriptor('2.0.0');
    const { port } = fakePort(() => offered);
    const c = new UpdateBannerController(port);
    await c.check();
    c.dismiss();
    expect(c.getState()).toMatchObject({ phase: 'idle', dismissedVersion: '2.0.0' });
    await c.check();
    expect(c.getState().phase).toBe('idle');
    offered = descriptor('3.0.0');
    await c.check();
    expect(c.getState()).toMatchObject({ phase: 'available', update: { version: '3.0.0' } });
  });
});

describe('countdown', () => {
  async function announced(port: UpdaterPort) {
    const c = new UpdateBannerController(port);
    await c.check();
    return c;
  }

  it('counts down once a second and installs at zero', async () => {
    const { port } = fakePort(() => descriptor('0.2.0'));
    const c = await announced(port);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(c.getState().countdown).toBe(1);
    expect(port.downloadAndInstall).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(c.getState().phase).toBe('downloading');
    expect(port.downloadAndInstall).toHaveBeenCalledTimes(1);
    // Held at 60 outside "available".
    expect(c.getState().countdown).toBe(60);
  });

  it('holds its value while a game job is busy and resumes a full second after the pause ends', async () => {
    const { port } = fakePort(() => descriptor('0.2.0'));
    const c = await announced(port);
    await vi.advanceTimersByTimeAsync(10_500);
    expect(c.getState().countdown).toBe(50);
    c.setPaused(true);
    expect(secondLine(c.getState())).toStrictEqual({ text: "En pause pendant l'installation en cours", error: false });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(c.getState().countdown).toBe(50);
    expect(port.downloadAndInstall).not.toHaveBeenCalled();
    c.setPaused(false);
    await vi.advanceTimersByTimeAsync(999);
    expect(c.getState().countdown).toBe(50);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.getState().countdown).toBe(49);
  });

  it('installs at once from the button; a job that becomes busy does not stop the download', async () => {
    const { port, installs } = fakePort(() => descriptor('0.2.0'));
    const c = await announced(port);
    await vi.advanceTimersByTimeAsync(5_000);
    void c.install();
    expect(c.getState().phase).toBe('downloading');
    c.setPaused(true);
    installs[0].done.resolve();
    await flush();
    expect(c.getState().phase).toBe('ready');
    expect(port.restart).toHaveBeenCalledTimes(1);
    // A second press or a late tick starts nothing more.
    await c.install();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(port.downloadAndInstall).toHaveBeenCalledTimes(1);
  });
});

describe('install', () => {
  async function installing() {
    const fake = fakePort(() => descriptor('0.2.0'));
    const c = new UpdateBannerController(fake.port);
    await c.check();
    void c.install();
    return { c, ...fake };
  }

  it('shows the percentage from the channel', async () => {
    const { c, installs } = await installing();
    const send = installs[0].events;
    send({ event: 'Started', data: { contentLength: 300 } });
    send({ event: 'Progress', data: { chunkLength: 100 } });
    expect(c.getState().percent).toBe(33);
    expect(secondLine(c.getState())).toStrictEqual({ text: 'Téléchargement · 33 %', error: false });
    send({ event: 'Progress', data: { chunkLength: 250 } });
    expect(c.getState().percent).toBe(100);
  });

  it('without a content length reaches 100 only at "Finished"', async () => {
    const { c, installs } = await installing();
    const send = installs[0].events;
    send({ event: 'Started', data: {} });
    send({ event: 'Progress', data: { chunkLength: 5_000 } });
    expect(c.getState().percent).toBe(0);
    send({ event: 'Finished' });
    expect(c.getState().percent).toBe(100);
  });

  it('shows an install error, retries from it, and may be dismissed from it', async () => {
    const { c, installs, port } = await installing();
    installs[0].done.reject('io error at /usr/bin: this installation must be updated with the system\u2019s package manager');
    await flush();
    expect(c.getState().phase).toBe('error');
    expect(secondLine(c.getState())).toStrictEqual({
      text: 'io error at /usr/bin: this installation must be updated with the system\u2019s package manager',
      error: true,
    });
    // No countdown in the error state: only the player retries.
    await vi.advanceTimersByTimeAsync(120_000);
    expect(port.downloadAndInstall).toHaveBeenCalledTimes(1);

    void c.install();
    expect(c.getState()).toMatchObject({ phase: 'downloading', error: null, percent: 0 });
    installs[1].done.reject({ code: 'internal', message: 'disk on fire' });
    await flush();
    expect(c.getState().error).toBe('disk on fire');
    c.dismiss();
    expect(c.getState().phase).toBe('idle');
  });

  it('stays on the restart line when the restart fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { c, installs, port } = await installing();
    port.restart.mockRejectedValueOnce('Command plugin:process|restart not allowed by ACL');
    installs[0].done.resolve();
    await flush();
    expect(c.getState().phase).toBe('ready');
    expect(warn).toHaveBeenCalled();
  });
});
