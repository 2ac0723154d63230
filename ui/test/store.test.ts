import { describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_SETTINGS,
  EMPTY_PROGRESS,
  activityPercent,
  canPlay,
  createLauncherStore,
  progressPercent,
  reportJobError,
} from '../src/shared/store';
import {
  DEFAULT_MEMORY_BUDGET,
  clampMemory,
  effectiveMemoryMb,
  memoryFill,
} from '../src/shared/memory';
import type { GameStateEvent, ProgressEvent } from '../src/bridge/types';
import { alex, mode, steve } from './support/fixtures';

const files = (done_files: number, total_files: number, done_bytes: number, total_bytes: number, background = false): ProgressEvent => ({
  kind: 'files',
  done_files,
  total_files,
  done_bytes,
  total_bytes,
  background,
});
const state = (modeId: string, s: GameStateEvent['state'], over: Partial<GameStateEvent> = {}): GameStateEvent => ({
  modeId,
  state: s,
  background: false,
  ...over,
});

describe('mode list', () => {
  it.each([
    ['keeps a selection still listed', ['a', 'b'], 'b', ['c', 'b'], 'b'],
    ['selects the first mode when the selected one left', ['a', 'b'], 'b', ['c', 'a'], 'c'],
    ['selects the first mode at the first load', [], null, ['a', 'b'], 'a'],
    ['selects nothing for an empty list', ['a'], 'a', [], null],
  ])('setModes %s', (_what, before, selected, after, expected) => {
    const store = createLauncherStore();
    store.getState().setModes(before.map((id) => mode(id)));
    if (selected) store.getState().selectMode(selected);
    store.getState().setModes(after.map((id) => mode(id)));
    expect(store.getState().selectedModeId).toBe(expected);
  });

  it('reorderModes follows the ids, skipping unknown ids and dropping unlisted modes', () => {
    const store = createLauncherStore();
    store.getState().setModes(['a', 'b', 'c'].map((id) => mode(id)));
    store.getState().reorderModes(['c', 'x', 'a']);
    expect(store.getState().modes.map((m) => m.id)).toStrictEqual(['c', 'a']);
  });
});

describe('game state and progress', () => {
  it('keeps a background update when a foreground job of another mode starts', () => {
    const store = createLauncherStore();
    store.getState().applyGameState(state('a', 'updating', { background: true }));
    store.getState().applyGameState(state('b', 'installing'));
    const s = store.getState();
    expect(s.backgroundUpdate).toStrictEqual({ modeId: 'a', percent: 0 });
    expect(s.game).toStrictEqual(state('b', 'installing'));
    expect(s.progress).toStrictEqual(EMPTY_PROGRESS);
  });

  it('records the outcome of a background update of another mode without ending the running one', () => {
    const store = createLauncherStore(() => 1234);
    const error = { code: 'network', message: 'down' };
    store.getState().applyGameState(state('a', 'updating', { background: true }));
    store.getState().applyGameState(state('b', 'stopped', { background: true, error }));
    expect(store.getState().backgroundUpdate).toStrictEqual({ modeId: 'a', percent: 0 });
    expect(store.getState().lastUpdate).toStrictEqual({ b: { error, at: 1234 } });
    store.getState().applyGameState(state('a', 'stopped', { background: true }));
    expect(store.getState().backgroundUpdate).toBeNull();
    expect(store.getState().lastUpdate.a).toStrictEqual({ error: null, at: 1234 });
    expect(store.getState().game).toBeNull();
  });

  // Each row: events applied in order, then the foreground percentage and whether a record exists.
  it.each<[string, (ProgressEvent | GameStateEvent)[], number, boolean]>([
    ['files by count when no byte total is known', [state('a', 'installing'), files(2, 8, 0, 0)], 25, true],
    ['files by bytes when a byte total is known', [state('a', 'installing'), files(7, 8, 50, 200)], 25, true],
    ['a new stage resets the counters', [state('a', 'installing'), files(6, 8, 0, 0), { kind: 'stage', stage: 'assets', background: false }], 0, true],
    ['finished drops the record', [state('a', 'installing'), files(6, 8, 0, 0), { kind: 'finished', background: false }], 0, false],
    ['running drops the record', [state('a', 'installing'), files(6, 8, 0, 0), state('a', 'running')], 0, false],
    ['a busy state keeps the current record', [state('a', 'installing'), files(6, 8, 0, 0), state('a', 'verifying')], 75, true],
    ['never above 100', [state('a', 'installing'), files(9, 8, 0, 0)], 100, true],
  ])('%s', (_what, events, percent, hasRecord) => {
    const store = createLauncherStore();
    for (const e of events) {
      if ('kind' in e) store.getState().applyProgress(e);
      else store.getState().applyGameState(e);
    }
    expect(progressPercent(store.getState())).toBe(percent);
    expect(store.getState().progress !== null).toBe(hasRecord);
  });

  it('background progress moves only the background update, and only while one runs', () => {
    const store = createLauncherStore();
    store.getState().applyProgress(files(1, 2, 0, 0, true));
    expect(store.getState().backgroundUpdate).toBeNull();
    store.getState().applyGameState(state('a', 'updating', { background: true }));
    store.getState().applyProgress(files(1, 4, 0, 0, true));
    expect(activityPercent(store.getState(), 'a')).toBe(25);
    expect(activityPercent(store.getState(), 'b')).toBe(0);
    expect(store.getState().progress).toBeNull();
    store.getState().applyProgress({ kind: 'stage', stage: 'mods', background: true });
    expect(store.getState().backgroundUpdate?.percent).toBe(0);
  });
});

describe('canPlay', () => {
  const cases: [string, (s: ReturnType<typeof createLauncherStore>) => void, boolean][] = [
    ['with an accepted active account', () => {}, true],
    ['without an active account', (s) => s.getState().setAccounts({ active: null, accounts: [steve] }), false],
    ['for an unlisted mode', (s) => s.getState().setModes([mode('b')]), false],
    ['for a mode not yet open', (s) => s.getState().setModes([mode('a', { available: false })]), false],
    ['for a mode that refuses the account kind', (s) => s.getState().setModes([mode('a', { accounts: ['microsoft'] })]), false],
    ['while another mode runs', (s) => s.getState().applyGameState(state('b', 'running')), false],
    ['while another mode installs', (s) => s.getState().applyGameState(state('b', 'installing')), false],
    ['after a game stopped', (s) => s.getState().applyGameState(state('b', 'stopped')), true],
  ];
  it.each(cases)('%s', (_what, arrange, expected) => {
    const store = createLauncherStore();
    store.getState().setModes([mode('a')]);
    store.getState().setAccounts({ active: steve.uuid, accounts: [steve, alex] });
    arrange(store);
    expect(canPlay(store.getState(), 'a')).toBe(expected);
  });
});

describe('reportJobError', () => {
  const quiet = () => vi.spyOn(console, 'error').mockImplementation(() => {});

  it.each<[string, GameStateEvent | null, string, unknown, GameStateEvent | null]>([
    ['keeps the own job on busy', state('a', 'installing'), 'a', { code: 'busy', message: 'x' }, state('a', 'installing')],
    ['keeps the own job on already_running', state('a', 'running'), 'a', { code: 'already_running', message: 'x' }, state('a', 'running')],
    ['ends the own job on another code', state('a', 'installing'), 'a', { code: 'network', message: 'down' },
      state('a', 'stopped', { error: { code: 'network', message: 'down' } })],
    ['turns a shell string into an internal error', null, 'a', 'plugin refused',
      state('a', 'stopped', { error: { code: 'internal', message: 'plugin refused' } })],
    ['replaces a stopped record of another mode', state('b', 'stopped'), 'a', { code: 'io', message: 'ro' },
      state('a', 'stopped', { error: { code: 'io', message: 'ro' } })],
  ])('%s', (_what, before, modeId, rejection, after) => {
    const spy = quiet();
    const store = createLauncherStore();
    if (before) store.getState().applyGameState(before);
    reportJobError(store, modeId, rejection);
    expect(store.getState().game).toStrictEqual(after);
    expect(spy).toHaveBeenCalledOnce();
    spy.mockRestore();
  });

  it('keeps the running game of another mode and files the error under the failed mode', () => {
    const spy = quiet();
    const store = createLauncherStore();
    store.getState().applyGameState(state('a', 'running'));
    reportJobError(store, 'b', { code: 'already_running', message: 'a runs' });
    expect(store.getState().game).toStrictEqual(state('a', 'running'));
    expect(store.getState().jobErrors).toStrictEqual({ b: { code: 'already_running', message: 'a runs' } });
    // The next state of any mode clears it, as it clears a stopped record's error.
    store.getState().applyGameState(state('a', 'stopped'));
    expect(store.getState().jobErrors).toStrictEqual({});
    spy.mockRestore();
  });
});

describe('memory', () => {
  const budget = { totalMb: 16000, maxMb: 8192 };
  it.each<[string, Partial<typeof DEFAULT_SETTINGS>, number, number]>([
    ['a per-mode value under the minimum', { perMode: { a: { maxMemoryMb: 512 } } }, 4096, 1024],
    ['auto memory capped by the budget', { memoryAuto: true }, 20000, 8192],
    ['auto memory as recommended', { memoryAuto: true }, 3072, 3072],
    ['the fixed value when auto is off', { memoryAuto: false, maxMemoryMb: 6144 }, 3072, 6144],
    ['a per-mode entry without a value follows the settings', { memoryAuto: false, maxMemoryMb: 2048, perMode: { a: { maxMemoryMb: null } } }, 3072, 2048],
  ])('effectiveMemoryMb with %s', (_what, settings, recommended, expected) => {
    const s = { ...DEFAULT_SETTINGS, ...settings };
    expect(effectiveMemoryMb(s, mode('a', { recommendedRamMb: recommended }), budget)).toBe(expected);
  });

  it('a budget under the minimum wins, and the slider is then full', () => {
    expect(clampMemory(4096, { totalMb: 900, maxMb: 800 })).toBe(800);
    expect(memoryFill(800, { totalMb: 900, maxMb: 800 })).toBe(100);
    expect(memoryFill(1024, DEFAULT_MEMORY_BUDGET)).toBe(0);
    expect(memoryFill(16384, DEFAULT_MEMORY_BUDGET)).toBe(100);
  });
});
