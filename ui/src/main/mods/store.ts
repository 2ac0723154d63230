// The mods views' own store: the last overview of each mode, the open section
// and the one change that runs. It outlives the dialog, so that a change started
// before closing still lands, and the import dialog shares it. Overviews and
// load errors are kept per mode: a dialog opened for one mode never shows
// another's figures, while its own answer is awaited or after it failed, and a
// change of one mode that lands late does not overwrite another's.

import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { LauncherApi } from '../../bridge/api';
import type { InstallPlan, ModsOverview, ProgressEvent } from '../../bridge/types';
import { isBusyState, launcherStore, type LauncherStore } from '../../shared/store';
import { failedInstallNotice, forcedNotice, installPlanWarnings, modsErrorText } from './text';

export type ModsSection = 'browse' | 'import' | 'installed' | 'pack';

export interface ModsState {
  overviews: Record<string, ModsOverview>;
  section: ModsSection;
  // French text of the last failed overview load, per mode.
  errors: Record<string, string>;
  busy: string | null;
  progress: number | null;

  setSection(section: ModsSection): void;
  setBusy(project: string | null): void;
  setProgress(fraction: number): void;
  refresh(modeId: string): Promise<void>;
  mutate(modeId: string, project: string, operation: () => Promise<unknown>): Promise<void>;
  remove(modeId: string, project: string): Promise<void>;
}

export type ModsStore = StoreApi<ModsState>;

type Api = Pick<typeof LauncherApi, 'modsOverview' | 'modsRemove'>;

export function overviewOf(s: Pick<ModsState, 'overviews'>, modeId: string): ModsOverview | null {
  return s.overviews[modeId] ?? null;
}

export function errorOf(s: Pick<ModsState, 'errors'>, modeId: string): string | null {
  return s.errors[modeId] ?? null;
}

function withEntry<T>(map: Record<string, T>, key: string, value: T | null): Record<string, T> {
  const { [key]: _old, ...rest } = map;
  return value === null ? rest : { ...rest, [key]: value };
}

/** A reload after a change: when it fails, the last overview stays on screen rather than an error in its place. */
async function reloadAfterChange(store: ModsStore, modeId: string) {
  const hadOverview = overviewOf(store.getState(), modeId) !== null;
  try {
    await store.getState().refresh(modeId);
  } catch {
    if (hadOverview) store.setState((s) => ({ errors: withEntry(s.errors, modeId, null) }));
  }
}

export function createModsStore(api: Api = LauncherApi): ModsStore {
  const store: ModsStore = createStore<ModsState>()((set, get) => ({
    overviews: {},
    section: 'browse',
    errors: {},
    busy: null,
    progress: null,

    setSection: (section) => set({ section }),
    setBusy: (busy) => set({ busy, progress: busy === null ? null : 0 }),
    setProgress: (progress) => set({ progress }),

    refresh: async (modeId) => {
      set((s) => ({ errors: withEntry(s.errors, modeId, null) }));
      try {
        const overview = await api.modsOverview(modeId);
        set((s) => ({ overviews: withEntry(s.overviews, modeId, overview) }));
      } catch (err) {
        set((s) => ({ errors: withEntry(s.errors, modeId, modsErrorText(err)) }));
        throw err;
      }
    },

    mutate: async (modeId, project, operation) => {
      set({ busy: project, progress: 0 });
      let failure: { err: unknown } | null = null;
      try {
        await operation();
      } catch (err) {
        failure = { err };
      }
      await reloadAfterChange(store, modeId);
      set({ busy: null, progress: null });
      if (failure) throw failure.err;
    },

    remove: async (modeId, project) => {
      const before = overviewOf(get(), modeId);
      let optimistic: ModsOverview | null = null;
      if (before) {
        const copy = { ...before, installed: before.installed.filter((m) => m.project !== project) };
        optimistic = copy;
        set((s) => ({ overviews: withEntry(s.overviews, modeId, copy) }));
      }
      try {
        await get().mutate(modeId, project, () => api.modsRemove(modeId, project));
      } catch (err) {
        if (optimistic !== null && overviewOf(get(), modeId) === optimistic) set((s) => ({ overviews: withEntry(s.overviews, modeId, before) }));
        throw err;
      }
    },
  }));
  return store;
}

export const modsStore: ModsStore = createModsStore();

export function useMods<T>(selector: (s: ModsState) => T): T {
  return useStore(modsStore, selector);
}

type InstallApi = Pick<typeof LauncherApi, 'modsInstall' | 'modsForceImport' | 'onProgress'>;

export interface InstallOutcome {
  plans: InstallPlan[];
  // Project ids and forced jar paths that did not make it, in order.
  failed: string[];
  forcedFailed: boolean;
}

/**
 * Installs projects one after the other, then copies the forced jars in one
 * call. One project's failure does not stop the others.
 */
export async function installInOrder(
  modeId: string,
  projects: string[],
  forced: string[],
  onProject: (project: string, index: number) => void,
  api: Pick<InstallApi, 'modsInstall' | 'modsForceImport'> = LauncherApi,
): Promise<InstallOutcome> {
  const plans: InstallPlan[] = [];
  const failed: string[] = [];
  let forcedFailed = false;
  for (const [i, project] of projects.entries()) {
    onProject(project, i);
    try {
      plans.push(await api.modsInstall(modeId, project));
    } catch (err) {
      console.error(`mod ${project}:`, err);
      failed.push(project);
    }
  }
  if (forced.length > 0) {
    try {
      await api.modsForceImport(modeId, forced);
    } catch (err) {
      console.error('forced jars:', err);
      failed.push(...forced);
      forcedFailed = true;
    }
  }
  return { plans, failed, forcedFailed };
}

export interface InstallRequest {
  modeId: string;
  projects: string[];
  forced: string[];
  // Names the caller already knows, by project id (a search hit's title).
  names?: Record<string, string>;
}

/**
 * Installs projects one after the other, then copies forced jars, and gives the
 * texts the player should read: plan warnings first, then the notices. One
 * project's failure does not stop the others.
 */
export async function runInstallMods(
  req: InstallRequest,
  store: ModsStore = modsStore,
  launcher: LauncherStore = launcherStore,
  api: InstallApi = LauncherApi,
): Promise<string[]> {
  let stage: string | null = null;
  const follow = (e: ProgressEvent) => {
    if (e.background) return;
    if (e.kind === 'stage') stage = e.stage;
    else if (e.kind === 'files' && e.total_bytes > 0) {
      // Only the mod downloads of this change move the bar, not a game job's files.
      if (store.getState().busy !== null && stage === 'mods' && !isBusyState(launcher.getState().game?.state)) {
        store.getState().setProgress(Math.min(1, e.done_bytes / e.total_bytes));
      }
    }
  };
  let unlisten: (() => void) | null = null;
  const listening = api.onProgress(follow).then(
    (fn) => (unlisten = fn),
    () => null,
  );
  try {
    const notices: string[] = [];
    const outcome = await installInOrder(req.modeId, req.projects, req.forced, (project) => store.getState().setBusy(project), api);
    if (req.forced.length > 0 && !outcome.forcedFailed) notices.push(forcedNotice(req.forced.length));
    const failures = outcome.failed.length;
    const plans = outcome.plans;
    if (failures > 0) notices.push(failedInstallNotice(failures));
    await reloadAfterChange(store, req.modeId);
    const installed = overviewOf(store.getState(), req.modeId)?.installed ?? [];
    const name = (project: string) => req.names?.[project] ?? installed.find((m) => m.project === project)?.name ?? project;
    return [...plans.flatMap((p) => installPlanWarnings(p, name)), ...notices];
  } finally {
    await listening;
    (unlisten as (() => void) | null)?.();
    store.getState().setBusy(null);
  }
}
