// The main window's start-up sequence, its per-mode refreshes and its timers,
// as plain functions over the store so that they run the same in the page and
// under a fake clock.

import { LauncherApi } from '../bridge/api';
import { normalizeError } from '../bridge/errors';
import { listenTogether } from '../bridge/ipc';
import type { UnlistenFn } from '../bridge/types';
import { activeAccount, type LauncherState, type LauncherStore } from '../shared/store';

type Api = typeof LauncherApi;

export const NETWORK_CONTENT_PERIOD_MS = 20_000;
export const NETWORK_ACCOUNT_PERIOD_MS = 60_000;
export const MODE_NEWS_PERIOD_MS = 5 * 60_000;
export const MODE_NEWS_FRESH_MS = 60_000;

function logFailure(what: string) {
  return (err: unknown) => console.error(`${what} failed`, normalizeError(err));
}

/**
 * Fills the store and subscribes to the backend's events. `onLoaded` runs once,
 * when the three first requests have answered or the first of them failed.
 * Returns the teardown, which drops the subscriptions even if they are still
 * being registered.
 */
export function startUp(store: LauncherStore, onLoaded: () => void, api: Api = LauncherApi): () => void {
  let loaded = false;
  const raise = () => {
    if (!loaded) {
      loaded = true;
      onLoaded();
    }
  };
  // Each failure is logged, those after the first too; the first one raises the flag.
  const logged = <T>(what: string, request: Promise<T>) =>
    request.catch((err: unknown) => {
      logFailure(what)(err);
      throw err;
    });
  // A shell that answers null (the start-up benchmark's bare web view) leaves the initial values.
  Promise.all([
    logged('get_modes', api.getModes()).then((m) => m && store.getState().setModes(m)),
    logged('get_accounts', api.getAccounts()).then((a) => a && store.getState().setAccounts(a)),
    logged('get_settings', api.getSettings()).then((v) => v && store.getState().setSettings(v)),
  ]).then(raise, raise);

  let disposed = false;
  let unlisten: UnlistenFn[] = [];
  // The three go together: when one cannot be registered, the others are dropped too.
  listenTogether([
    api.onProgress((e) => store.getState().applyProgress(e)),
    api.onGameState((e) => store.getState().applyGameState(e)),
    api.onModesChanged(() => {
      api.getModes().then((m) => store.getState().setModes(m), logFailure('get_modes'));
    }),
  ]).then(
    (fns) => {
      if (disposed) {
        for (const fn of fns) fn();
        return;
      }
      unlisten = fns;
      api.getGame().then((game) => {
        // An event that arrived meanwhile is newer than this answer.
        if (game && !store.getState().game) store.getState().applyGameState(game);
      }, logFailure('get_game'));
    },
    logFailure('event subscription'),
  );
  return () => {
    disposed = true;
    for (const fn of unlisten) fn();
    unlisten = [];
  };
}

export function modeIdsKey(s: Pick<LauncherState, 'modes'>): string {
  return s.modes
    .map((m) => m.id)
    .sort()
    .join('\n');
}

export function refreshModeFacts(store: LauncherStore, api: Api = LauncherApi): void {
  for (const { id } of store.getState().modes) {
    api.getInstallStatus(id).then((st) => store.getState().setInstallStatus(id, st), logFailure('get_install_status'));
    api.getPlaytime(id).then(
      (ms) => store.getState().setPlaytime(id, ms),
      () => undefined,
    );
  }
}

/** Runs `refreshModeFacts` on the changes that can alter install states and play times. */
export function watchModeFacts(store: LauncherStore, api: Api = LauncherApi): () => void {
  refreshModeFacts(store, api);
  return store.subscribe((now, before) => {
    const idsChanged = modeIdsKey(now) !== modeIdsKey(before) && now.modes.length > 0;
    const stopped = now.game?.state === 'stopped' && now.game !== before.game && before.game?.state !== 'stopped';
    const updateEnded = now.backgroundUpdate === null && before.backgroundUpdate !== null;
    if (idsChanged || stopped || updateEnded) refreshModeFacts(store, api);
  });
}

/** Whether the main window is shown, as the backend reports it. */
export interface Visibility {
  visible(): boolean;
  subscribe(listener: (visible: boolean) => void): () => void;
}

export function createVisibility(initial = true): Visibility & { set(visible: boolean): void } {
  let visible = initial;
  const listeners = new Set<(v: boolean) => void>();
  return {
    visible: () => visible,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    set(v) {
      if (v === visible) return;
      visible = v;
      for (const l of [...listeners]) l(v);
    },
  };
}

/**
 * An interval that stops while the window is hidden. `work` runs at once (when
 * `runAtStart`), then every `periodMs`; on showing it runs at once again and
 * the interval starts over.
 */
export function pausableInterval(
  work: () => void,
  periodMs: number,
  visibility: Visibility,
  onShow: () => void = work,
  runAtStart = true,
): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const arm = () => {
    timer = setInterval(work, periodMs);
  };
  const disarm = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  if (visibility.visible()) {
    if (runAtStart) work();
    arm();
  }
  const off = visibility.subscribe((visible) => {
    disarm();
    if (visible) {
      onShow();
      arm();
    }
  });
  return () => {
    off();
    disarm();
  };
}

/**
 * Runs `start` now and again each time `keyOf` of the state changes, stopping the run before.
 * `current` tells a run's late answers from those of the run that replaced it.
 */
function restartOnChange(
  store: LauncherStore,
  keyOf: (s: LauncherState) => string,
  start: (current: () => boolean) => (() => void) | null,
): () => void {
  let stop: (() => void) | null = null;
  let generation = 0;
  const restart = () => {
    stop?.();
    stop = null;
    const gen = ++generation;
    stop = start(() => gen === generation);
  };
  restart();
  const off = store.subscribe((now, before) => {
    if (keyOf(now) !== keyOf(before)) restart();
  });
  return () => {
    off();
    generation++;
    stop?.();
  };
}

/** Player counts, Discord count and feed every 20 s while modes are listed. */
export function watchNetworkContent(store: LauncherStore, visibility: Visibility, api: Api = LauncherApi): () => void {
  return restartOnChange(store, modeIdsKey, (current) => {
    if (store.getState().modes.length === 0) return null;
    return pausableInterval(
      () => {
        api.getPlayerCounts().then(
          (counts) => {
            if (!current()) return;
            store.getState().setPlayers(counts.players ?? {});
            store.getState().setServerState(counts.status ?? {});
          },
          () => {
            if (!current()) return;
            store.getState().setPlayers({});
            store.getState().setServerState({});
          },
        );
        api.getDiscordOnline().then(
          (n) => current() && store.getState().setDiscordOnline(n),
          () => undefined,
        );
        api.getFeed().then(
          (feed) => current() && store.getState().setFeed(feed),
          () => undefined,
        );
      },
      NETWORK_CONTENT_PERIOD_MS,
      visibility,
    );
  });
}

/** The network profile of the active Microsoft account, every 60 s. */
export function watchNetworkAccount(store: LauncherStore, visibility: Visibility, api: Api = LauncherApi): () => void {
  const keyOf = (s: LauncherState) => {
    const a = activeAccount(s);
    return a ? `${a.kind}:${a.uuid}` : '';
  };
  return restartOnChange(store, keyOf, (current) => {
    const account = activeAccount(store.getState());
    if (!account || account.kind !== 'microsoft') {
      store.getState().setCorvath(null);
      return null;
    }
    const uuid = account.uuid;
    return pausableInterval(
      () => {
        api.getCorvathAccount(uuid).then(
          (answer) => {
            if (!current()) return;
            store.getState().setCorvath({ uuid, profile: answer.state === 'member' ? answer.profile : null });
          },
          (err) => console.warn('corvath account refresh failed', normalizeError(err)),
        );
      },
      NETWORK_ACCOUNT_PERIOD_MS,
      visibility,
    );
  });
}

/**
 * The news of one mode while a view shows it. The last-fetch times are one
 * table for the page, so switching modes back and forth does not refetch.
 */
export function createModeNews(store: LauncherStore, visibility: Visibility, api: Api = LauncherApi, now: () => number = Date.now) {
  const lastFetch = new Map<string, number>();
  const fetchNews = (modeId: string) => {
    const at = now();
    lastFetch.set(modeId, at);
    api.getModeNews(modeId).then(
      (news) => {
        if (news != null) store.getState().setNews(modeId, news);
      },
      () => {
        if (lastFetch.get(modeId) === at) lastFetch.delete(modeId);
      },
    );
  };
  const fetchIfStale = (modeId: string) => {
    const last = lastFetch.get(modeId);
    if (last === undefined || now() - last > MODE_NEWS_FRESH_MS) fetchNews(modeId);
  };
  return {
    watch(modeId: string): () => void {
      if (visibility.visible()) fetchIfStale(modeId);
      return pausableInterval(
        () => fetchNews(modeId),
        MODE_NEWS_PERIOD_MS,
        visibility,
        () => fetchIfStale(modeId),
        false,
      );
    },
  };
}
