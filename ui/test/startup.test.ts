import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createModeNews,
  createVisibility,
  startUp as startUpMainWindow,
  watchModeFacts,
  watchNetworkAccount,
  watchNetworkContent,
} from '../src/main/startup';
import { createLauncherStore } from '../src/shared/store';
import { installFakeShell, shellEmit } from './support/fake-shell';
import { alex, mode, steve } from './support/fixtures';

let shell: ReturnType<typeof installFakeShell>;
const json = (v: unknown) => ({ status: 200, body: JSON.stringify(v) });
const refuse = (code: string) => ({ status: 400, body: JSON.stringify({ code, message: `${code} here` }) });
const flush = () => vi.advanceTimersByTimeAsync(0);
const names = () => shell.calls.map((c) => (c.cmd === 'plugin:event|listen' ? `listen ${(c.args as { event: string }).event}` : c.cmd));

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('start-up of the main window', () => {
  // Subscriptions are shared by the page: each test's are dropped after it, so the next one asks the shell afresh.
  const running: (() => void)[] = [];
  const startUp = (...args: Parameters<typeof startUpMainWindow>) => {
    const stop = startUpMainWindow(...args);
    running.push(stop);
    return stop;
  };
  afterEach(async () => {
    while (running.length > 0) running.pop()!();
    await flush();
  });

  it('asks modes, accounts and settings with the three subscriptions, then the running game', async () => {
    shell.reply('get_modes', json([mode('a'), mode('b')]));
    shell.reply('get_accounts', json({ active: steve.uuid, accounts: [steve] }));
    shell.reply('get_game', json({ modeId: 'b', state: 'running', background: false }));
    const store = createLauncherStore();
    const loaded = vi.fn();
    const stop = startUp(store, loaded);
    await flush();
    const order = names();
    expect(order.slice(0, 6).sort()).toStrictEqual(
      ['get_accounts', 'get_modes', 'get_settings', 'listen corv://game-state', 'listen corv://modes-changed', 'listen corv://progress'].sort(),
    );
    expect(order.slice(6)).toStrictEqual(['get_game']);
    expect(loaded).toHaveBeenCalledOnce();
    expect(store.getState().selectedModeId).toBe('a');
    expect(store.getState().game?.state).toBe('running');
    stop();
    expect(names()).toContain('plugin:event|unlisten');
  });

  it('raises the loaded flag at the first failure, before the slow requests answer', async () => {
    let answerModes: (r: { status: number; body: string }) => void = () => {};
    shell.reply('get_modes', () => new Promise((resolve) => (answerModes = resolve)));
    shell.reply('get_settings', refuse('io'));
    const store = createLauncherStore();
    const loaded = vi.fn();
    startUp(store, loaded);
    await flush();
    expect(loaded).toHaveBeenCalledOnce();
    answerModes(json([mode('a')]));
    await flush();
    expect(loaded).toHaveBeenCalledOnce();
    expect(store.getState().modes).toHaveLength(1);
  });

  it('logs every failed start-up request, not only the first', async () => {
    shell.reply('get_modes', refuse('network'));
    shell.reply('get_settings', refuse('io'));
    startUp(createLauncherStore(), () => {});
    await flush();
    const logged = vi.mocked(console.error).mock.calls.map((c) => [c[0], (c[1] as { code: string }).code]);
    expect(logged).toStrictEqual([
      ['get_modes failed', 'network'],
      ['get_settings failed', 'io'],
    ]);
  });

  it('drops the three subscriptions together when one cannot be registered, and asks no running game', async () => {
    shell.reply('plugin:event|listen', (call) =>
      (call.args as { event: string }).event === 'corv://modes-changed' ? refuse('internal') : json(null),
    );
    const store = createLauncherStore();
    startUp(store, () => {});
    await flush();
    expect(shell.callsOf('plugin:event|unlisten').map((c) => (c.args as { event: string }).event)).toStrictEqual(['corv://progress', 'corv://game-state']);
    expect(shell.callsOf('get_game')).toHaveLength(0);
    shellEmit('corv://game-state', { modeId: 'a', state: 'running', background: false });
    expect(store.getState().game).toBeNull();
  });

  it('lets a game-state event that came first win over the get_game answer', async () => {
    let answerGame: (r: { status: number; body: string }) => void = () => {};
    shell.reply('get_game', () => new Promise((resolve) => (answerGame = resolve)));
    const store = createLauncherStore();
    startUp(store, () => {});
    await flush();
    shellEmit('corv://game-state', { modeId: 'a', state: 'installing', background: false });
    answerGame(json({ modeId: 'b', state: 'running', background: false }));
    await flush();
    expect(store.getState().game).toMatchObject({ modeId: 'a', state: 'installing' });
  });

  it('reloads the modes when the backend says they changed', async () => {
    const store = createLauncherStore();
    startUp(store, () => {});
    await flush();
    shell.reply('get_modes', json([mode('x')]));
    shellEmit('corv://modes-changed', null);
    await flush();
    expect(store.getState().modes.map((m) => m.id)).toStrictEqual(['x']);
  });
});

describe('per-mode facts', () => {
  it('refresh when the ids change, when the game stops and when a background update ends', async () => {
    const store = createLauncherStore();
    shell.reply('get_install_status', json({ state: 'ready' }));
    shell.reply('get_playtime', refuse('io'));
    const stop = watchModeFacts(store);
    const count = () => shell.callsOf('get_install_status').length;
    expect(count()).toBe(0);
    store.getState().setModes([mode('a'), mode('b')]);
    await flush();
    expect(count()).toBe(2);
    expect(store.getState().installStatus.a).toStrictEqual({ state: 'ready' });
    store.getState().setModes([mode('b'), mode('a')]);
    expect(count()).toBe(2);
    store.getState().applyGameState({ modeId: 'a', state: 'running', background: false });
    store.getState().applyGameState({ modeId: 'a', state: 'stopped', background: false });
    expect(count()).toBe(4);
    store.getState().applyGameState({ modeId: 'a', state: 'updating', background: true });
    store.getState().applyGameState({ modeId: 'a', state: 'stopped', background: true });
    expect(count()).toBe(6);
    stop();
  });
});

describe('timers', () => {
  it('polls the network content every 20 s, stops while hidden and catches up on showing', async () => {
    const store = createLauncherStore();
    const visibility = createVisibility();
    shell.reply('get_player_counts', json({ players: { a: 12 }, status: { a: 'online' } }));
    shell.reply('get_discord_online', json(321));
    const stop = watchNetworkContent(store, visibility);
    const polls = () => shell.callsOf('get_player_counts').length;
    expect(polls()).toBe(0); // no modes listed
    store.getState().setModes([mode('a')]);
    await flush();
    expect(polls()).toBe(1);
    expect(store.getState().players).toStrictEqual({ a: 12 });
    expect(store.getState().discordOnline).toBe(321);
    expect(shell.callsOf('get_feed')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(polls()).toBe(2);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(polls()).toBe(2);
    visibility.set(true);
    expect(polls()).toBe(3);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(polls()).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(polls()).toBe(4);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(4);
  });

  it('empties counts and server states on a failed count, and keeps the Discord count', async () => {
    const store = createLauncherStore();
    store.getState().setModes([mode('a')]);
    store.getState().setPlayers({ a: 3 });
    store.getState().setDiscordOnline(9);
    shell.reply('get_player_counts', refuse('internal'));
    shell.reply('get_discord_online', refuse('internal'));
    shell.reply('get_feed', refuse('internal'));
    const stop = watchNetworkContent(store, createVisibility());
    await flush();
    expect(store.getState().players).toStrictEqual({});
    expect(store.getState().serverState).toStrictEqual({});
    expect(store.getState().discordOnline).toBe(9);
    stop();
  });

  it('drops answers that arrive after the mode list changed', async () => {
    const store = createLauncherStore();
    store.getState().setModes([mode('a')]);
    const answers: ((r: { status: number; body: string }) => void)[] = [];
    shell.reply('get_player_counts', () => new Promise((resolve) => answers.push(resolve)));
    const stop = watchNetworkContent(store, createVisibility());
    await flush();
    store.getState().setModes([mode('b')]);
    await flush();
    answers[1](json({ players: { b: 1 }, status: {} }));
    answers[0](json({ players: { a: 99 }, status: {} }));
    await flush();
    expect(store.getState().players).toStrictEqual({ b: 1 });
    stop();
  });

  it('follows the network profile of the active Microsoft account only', async () => {
    const store = createLauncherStore();
    const profile = { uuid: alex.uuid, name: 'Alex', skarn: 1200 };
    shell.reply('get_corvath_account', json({ state: 'member', profile }));
    const stop = watchNetworkAccount(store, createVisibility());
    store.getState().setAccounts({ active: alex.uuid, accounts: [alex, steve] });
    await flush();
    expect(store.getState().corvath).toStrictEqual({ uuid: alex.uuid, profile });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(shell.callsOf('get_corvath_account')).toHaveLength(2);
    store.getState().setAccounts({ active: steve.uuid, accounts: [alex, steve] });
    expect(store.getState().corvath).toBeNull();
    await vi.advanceTimersByTimeAsync(180_000);
    expect(shell.callsOf('get_corvath_account')).toHaveLength(2);
    stop();
  });

  it('fetches mode news on showing only when the last fetch is over a minute old', async () => {
    const store = createLauncherStore();
    const visibility = createVisibility();
    shell.reply('get_mode_news', json({ synced: true, items: [] }));
    const news = createModeNews(store, visibility);
    const fetches = () => shell.callsOf('get_mode_news').length;
    const stop = news.watch('a');
    await flush();
    expect(fetches()).toBe(1);
    expect(store.getState().news.a).toStrictEqual({ synced: true, items: [] });
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(30_000);
    visibility.set(true);
    expect(fetches()).toBe(1);
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(31_000);
    visibility.set(true);
    expect(fetches()).toBe(2);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(fetches()).toBe(3);
    stop();
    // Back on the same mode within the minute: no new fetch.
    const again = news.watch('a');
    expect(fetches()).toBe(3);
    again();
  });
});
