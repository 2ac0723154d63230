// The main window's mirror of the backend. The backend is the authority: the
// start-up sequence fills this store, events keep it current, timers refresh it.

import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { normalizeError } from '../bridge/errors';
import type {
  Account,
  AccountsFile,
  CommandError,
  CorvathProfile,
  FeedItem,
  GameMode,
  GameState,
  GameStateEvent,
  ImportFailure,
  InstallStage,
  InstallStatus,
  ModeNews,
  ProgressEvent,
  ServerStatus,
  Settings,
} from '../bridge/types';
import { percentOf } from './format';

export interface ProgressRecord {
  stage: InstallStage | null;
  doneFiles: number;
  totalFiles: number;
  doneBytes: number;
  totalBytes: number;
}

export interface BackgroundUpdate {
  modeId: string;
  percent: number;
}

export interface UpdateOutcome {
  error: CommandError | null;
  at: number;
}

export interface CorvathState {
  uuid: string;
  profile: CorvathProfile | null;
}

/** The tasks of a mode's first installation, and how each went. */
export type TaskId = 'options' | 'resource' | 'shader' | 'game' | 'mods';
export type TaskState = 'pending' | 'running' | 'done' | 'failed' | 'skipped';

export interface TaskReport {
  task: TaskId;
  state: TaskState;
  detail?: string;
  lost?: ImportFailure[];
  // How many items of the task really made it, for the summary.
  succeeded?: number;
  // What could not be installed: project ids and jar paths from the runner, names once in the store.
  failedMods?: string[];
  // Why the task failed.
  error?: CommandError;
}

/**
 * A first installation of one mode, from its start to its summary. It belongs
 * to the mode, not to the view that started it: it goes on while the player
 * looks at other modes and shows again when the mode's button is pressed.
 */
export interface InstallRun {
  tasks: TaskId[];
  states: Partial<Record<TaskId, TaskState>>;
  modsDetail: string | null;
  succeeded: Partial<Record<TaskId, number>>;
  lost: ImportFailure[];
  failedMods: string[];
  gameError: CommandError | null;
  // Null while the run goes on; once it has ended, the tasks that failed.
  failedTasks: TaskId[] | null;
}

export const DEFAULT_SETTINGS: Settings = Object.freeze({
  memoryAuto: true,
  maxMemoryMb: 4096,
  perMode: {},
  modeOrder: [],
  launchAtLogin: true,
  closeToTray: true,
  discordPresence: true,
}) as Settings;

export const EMPTY_PROGRESS: ProgressRecord = Object.freeze({
  stage: null,
  doneFiles: 0,
  totalFiles: 0,
  doneBytes: 0,
  totalBytes: 0,
});

const BUSY_STATES: ReadonlySet<string> = new Set<GameState>(['installing', 'updating', 'verifying']);

export function isBusyState(state: GameState | null | undefined): boolean {
  return state != null && BUSY_STATES.has(state);
}

export function progressRecordPercent(p: Pick<ProgressRecord, 'doneFiles' | 'totalFiles' | 'doneBytes' | 'totalBytes'>): number {
  return p.totalBytes > 0 ? percentOf(p.doneBytes, p.totalBytes) : percentOf(p.doneFiles, p.totalFiles);
}

export interface LauncherState {
  modes: GameMode[];
  selectedModeId: string | null;
  accounts: AccountsFile;
  settings: Settings;
  game: GameStateEvent | null;
  progress: ProgressRecord | null;
  backgroundUpdate: BackgroundUpdate | null;
  lastUpdate: Record<string, UpdateOutcome>;
  players: Record<string, number>;
  serverState: Record<string, ServerStatus>;
  news: Record<string, ModeNews>;
  feed: FeedItem[];
  discordOnline: number | null;
  corvath: CorvathState | null;
  installStatus: Record<string, InstallStatus>;
  playtime: Record<string, number>;
  // A job of one mode refused while another mode's game is active: its error
  // shows on its own mode until the next foreground game state of any mode.
  jobErrors: Record<string, CommandError>;
  // The first installation of each mode that has one under way or just ended.
  installRuns: Record<string, InstallRun>;

  setModes(modes: GameMode[]): void;
  reorderModes(ids: string[]): void;
  selectMode(id: string): void;
  setAccounts(accounts: AccountsFile): void;
  setSettings(settings: Settings): void;
  setPlayers(players: Record<string, number>): void;
  setServerState(state: Record<string, ServerStatus>): void;
  setFeed(feed: FeedItem[]): void;
  setDiscordOnline(n: number | null): void;
  setCorvath(value: CorvathState | null): void;
  setNews(modeId: string, news: ModeNews): void;
  setInstallStatus(modeId: string, status: InstallStatus): void;
  setPlaytime(modeId: string, ms: number): void;
  applyGameState(event: GameStateEvent): void;
  applyProgress(event: ProgressEvent): void;
  /** Starts a mode's run with its tasks pending; false, and nothing changes, while one of that mode is under way. */
  beginInstallRun(modeId: string, tasks: TaskId[]): boolean;
  applyInstallReport(modeId: string, report: TaskReport): void;
  finishInstallRun(modeId: string, failedTasks: TaskId[]): void;
  /** Forgets a mode's run once it has ended; one under way stays. */
  dropInstallRun(modeId: string): void;
}

export type LauncherStore = StoreApi<LauncherState>;

function initialData() {
  return {
    modes: [] as GameMode[],
    selectedModeId: null as string | null,
    accounts: { active: null, accounts: [] } as AccountsFile,
    settings: DEFAULT_SETTINGS,
    game: null as GameStateEvent | null,
    progress: null as ProgressRecord | null,
    backgroundUpdate: null as BackgroundUpdate | null,
    lastUpdate: {} as Record<string, UpdateOutcome>,
    players: {} as Record<string, number>,
    serverState: {} as Record<string, ServerStatus>,
    news: {} as Record<string, ModeNews>,
    feed: [] as FeedItem[],
    discordOnline: null as number | null,
    corvath: null as CorvathState | null,
    installStatus: {} as Record<string, InstallStatus>,
    playtime: {} as Record<string, number>,
    jobErrors: {} as Record<string, CommandError>,
    installRuns: {} as Record<string, InstallRun>,
  };
}

export function createLauncherStore(now: () => number = Date.now): LauncherStore {
  return createStore<LauncherState>()((set, get) => ({
    ...initialData(),

    setModes: (modes) =>
      set((s) => ({
        modes,
        selectedModeId: modes.some((m) => m.id === s.selectedModeId) ? s.selectedModeId : (modes[0]?.id ?? null),
      })),
    reorderModes: (ids) =>
      set((s) => {
        const byId = new Map(s.modes.map((m) => [m.id, m]));
        return { modes: ids.flatMap((id) => byId.get(id) ?? []) };
      }),
    selectMode: (id) => set({ selectedModeId: id }),
    setAccounts: (accounts) => set({ accounts }),
    setSettings: (settings) => set({ settings }),
    setPlayers: (players) => set({ players }),
    setServerState: (serverState) => set({ serverState }),
    setFeed: (feed) => set({ feed }),
    setDiscordOnline: (discordOnline) => set({ discordOnline }),
    setCorvath: (corvath) => set({ corvath }),
    setNews: (modeId, news) => set((s) => ({ news: { ...s.news, [modeId]: news } })),
    setInstallStatus: (modeId, status) => set((s) => ({ installStatus: { ...s.installStatus, [modeId]: status } })),
    setPlaytime: (modeId, ms) => set((s) => ({ playtime: { ...s.playtime, [modeId]: ms } })),

    applyGameState: (event) => {
      const s = get();
      if (event.background) {
        if (event.state === 'updating') {
          set({ backgroundUpdate: { modeId: event.modeId, percent: 0 } });
        } else if (event.state === 'stopped') {
          set({
            backgroundUpdate: s.backgroundUpdate?.modeId === event.modeId ? null : s.backgroundUpdate,
            lastUpdate: { ...s.lastUpdate, [event.modeId]: { error: event.error ?? null, at: now() } },
          });
        }
        return;
      }
      set({
        game: event,
        progress: isBusyState(event.state) ? (s.progress ?? EMPTY_PROGRESS) : null,
        jobErrors: {},
      });
    },

    applyProgress: (event) => {
      const s = get();
      if (event.background) {
        if (!s.backgroundUpdate) return;
        if (event.kind === 'stage') set({ backgroundUpdate: { ...s.backgroundUpdate, percent: 0 } });
        else if (event.kind === 'files') {
          const percent = progressRecordPercent({
            doneFiles: event.done_files,
            totalFiles: event.total_files,
            doneBytes: event.done_bytes,
            totalBytes: event.total_bytes,
          });
          set({ backgroundUpdate: { ...s.backgroundUpdate, percent } });
        }
        return;
      }
      const current = s.progress ?? EMPTY_PROGRESS;
      if (event.kind === 'stage') {
        set({ progress: { ...EMPTY_PROGRESS, stage: event.stage } });
      } else if (event.kind === 'files') {
        set({
          progress: {
            ...current,
            doneFiles: event.done_files,
            totalFiles: event.total_files,
            doneBytes: event.done_bytes,
            totalBytes: event.total_bytes,
          },
        });
      } else {
        set({ progress: null });
      }
    },

    beginInstallRun: (modeId, tasks) => {
      if (installRunUnderWay(get(), modeId)) return false;
      const run: InstallRun = {
        tasks,
        states: Object.fromEntries(tasks.map((t) => [t, 'pending'])),
        modsDetail: null,
        succeeded: {},
        lost: [],
        failedMods: [],
        gameError: null,
        failedTasks: null,
      };
      set((s) => ({ installRuns: { ...s.installRuns, [modeId]: run } }));
      return true;
    },
    applyInstallReport: (modeId, r) => {
      const run = get().installRuns[modeId];
      if (!run || run.failedTasks !== null) return;
      const next: InstallRun = {
        ...run,
        states: { ...run.states, [r.task]: r.state },
        modsDetail: r.task === 'mods' && r.state === 'running' ? (r.detail ?? null) : null,
        lost: r.lost ? [...run.lost, ...r.lost] : run.lost,
        succeeded: r.succeeded !== undefined ? { ...run.succeeded, [r.task]: r.succeeded } : run.succeeded,
        failedMods: r.failedMods ? [...run.failedMods, ...r.failedMods] : run.failedMods,
        gameError: r.task === 'game' && r.error ? r.error : run.gameError,
      };
      set((s) => ({ installRuns: { ...s.installRuns, [modeId]: next } }));
    },
    finishInstallRun: (modeId, failedTasks) => {
      const run = get().installRuns[modeId];
      if (!run || run.failedTasks !== null) return;
      set((s) => ({ installRuns: { ...s.installRuns, [modeId]: { ...run, modsDetail: null, failedTasks } } }));
    },
    dropInstallRun: (modeId) => {
      const runs = get().installRuns;
      if (!runs[modeId] || installRunUnderWay(get(), modeId)) return;
      const { [modeId]: _ended, ...rest } = runs;
      set({ installRuns: rest });
    },
  }));
}

// Selectors: plain functions of the state, so views and tests read the same rules.

export function selectedMode(s: LauncherState): GameMode | null {
  return s.modes.find((m) => m.id === s.selectedModeId) ?? null;
}

export function activeAccount(s: LauncherState): Account | null {
  return s.accounts.accounts.find((a) => a.uuid === s.accounts.active) ?? null;
}

export function canPlay(s: LauncherState, modeId: string): boolean {
  const mode = s.modes.find((m) => m.id === modeId);
  const account = activeAccount(s);
  if (!mode || !account || !mode.available) return false;
  if (s.game && s.game.state !== 'stopped') return false;
  return mode.accounts.includes(account.kind);
}

export function progressPercent(s: LauncherState): number {
  return s.progress ? progressRecordPercent(s.progress) : 0;
}

export function activityPercent(s: LauncherState, modeId: string): number {
  if (s.progress?.stage) return progressRecordPercent(s.progress);
  if (s.backgroundUpdate?.modeId === modeId) return s.backgroundUpdate.percent;
  return 0;
}

/** Whether a first installation of `modeId` has started and not yet ended. */
export function installRunUnderWay(s: LauncherState, modeId: string): boolean {
  const run = s.installRuns[modeId];
  return run !== undefined && run.failedTasks === null;
}

/** The game or job of `modeId` when one is under way (not "stopped"). */
export function activeGameOf(s: LauncherState, modeId: string): GameStateEvent | null {
  return s.game && s.game.modeId === modeId && s.game.state !== 'stopped' ? s.game : null;
}

/**
 * The failure path of the play, install and repair calls: the error shows on
 * the mode's status line as a failure the backend reported would.
 */
export function reportJobError(store: LauncherStore, modeId: string, rejection: unknown): void {
  const error = normalizeError(rejection);
  console.error(`${error.code}: ${error.message}`);
  const { game } = store.getState();
  const active = game !== null && game.state !== 'stopped';
  if (active && game.modeId === modeId && (error.code === 'already_running' || error.code === 'busy')) return;
  if (active && game.modeId !== modeId) {
    // The game of another mode still runs; its record (and Stop button) stays.
    store.setState((s) => ({ jobErrors: { ...s.jobErrors, [modeId]: error } }));
    return;
  }
  store.getState().applyGameState({ modeId, state: 'stopped', background: false, error });
}

export const launcherStore: LauncherStore = createLauncherStore();

export function useLauncher<T>(selector: (s: LauncherState) => T): T {
  return useStore(launcherStore, selector);
}
