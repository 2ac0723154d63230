// Every backend command and event the front-end uses, with its exact name and
// argument keys. Views call these methods and never name a command themselves.

import { invoke, listen } from './ipc';
import type {
  Account,
  AccountsFile,
  CorvathAccount,
  DeviceCodePrompt,
  FeedItem,
  GameLogLine,
  GameMode,
  GameStateEvent,
  ImportResult,
  InstallPlan,
  InstallStatus,
  LoginOutcome,
  MemoryBudget,
  ModeNews,
  ModsImportSource,
  ModsOverview,
  OptionsSource,
  PackEntry,
  PackKind,
  PlayerCounts,
  ProgressEvent,
  ProjectVersions,
  SearchResult,
  ServerPing,
  Settings,
  UnlistenFn,
  VisibilityEvent,
} from './types';

export const EVENTS = Object.freeze({
  modesChanged: 'corv://modes-changed',
  progress: 'corv://progress',
  gameLog: 'corv://game-log',
  gameState: 'corv://game-state',
  msLogin: 'corv://ms-login',
  visibility: 'corv://visibility',
});

export const LauncherApi = {
  getModes: () => invoke<GameMode[]>('get_modes'),
  setModeOrder: (order: string[]) => invoke<unknown>('set_mode_order', { order }),
  getAccounts: () => invoke<AccountsFile>('get_accounts'),
  addOfflineAccount: (username: string) => invoke<Account>('add_offline_account', { username }),
  setActiveAccount: (uuid: string) => invoke<null>('set_active_account', { uuid }),
  removeAccount: (uuid: string) => invoke<null>('remove_account', { uuid }),
  beginMicrosoftLogin: () => invoke<DeviceCodePrompt>('begin_microsoft_login'),
  cancelMicrosoftLogin: () => invoke<null>('cancel_microsoft_login'),
  openExternal: (url: string) => invoke<null>('open_external', { url }),
  play: (modeId: string) => invoke<null>('play', { modeId }),
  stopGame: () => invoke<null>('stop_game'),
  getGame: () => invoke<GameStateEvent | null>('get_game'),
  getSettings: () => invoke<Settings>('get_settings'),
  getMemoryBudget: () => invoke<MemoryBudget>('get_memory_budget'),
  purgeData: () => invoke<null>('purge_data'),
  setSettings: (settings: Settings) => invoke<Settings>('set_settings', { settings }),
  openWeb: (label: string, url: string, title: string) => invoke<null>('open_web', { label, url, title }),
  getLauncherVersion: () => invoke<string>('get_launcher_version'),
  pingMode: (modeId: string) => invoke<ServerPing>('ping_mode', { modeId }),
  getDiscordOnline: () => invoke<number>('get_discord_online'),
  getPlayerCounts: () => invoke<PlayerCounts>('get_player_counts'),
  getFeed: () => invoke<FeedItem[]>('get_feed'),
  getModeNews: (modeId: string) => invoke<ModeNews>('get_mode_news', { modeId }),
  getCorvathAccount: (uuid: string) => invoke<CorvathAccount>('get_corvath_account', { uuid }),
  getInstallStatus: (modeId: string) => invoke<InstallStatus>('get_install_status', { modeId }),
  install: (modeId: string) => invoke<null>('install', { modeId }),
  repair: (modeId: string) => invoke<null>('repair', { modeId }),
  getPlaytime: (modeId: string) => invoke<number>('get_playtime', { modeId }),
  openConsole: () => invoke<null>('open_console'),
  getOptionsSources: (modeId: string) => invoke<OptionsSource[]>('get_options_sources', { modeId }),
  importOptions: (modeId: string, path: string) => invoke<null>('import_options', { modeId, path }),
  uninstall: (modeId: string) => invoke<null>('uninstall', { modeId }),
  packsSources: (modeId: string, kind: PackKind) => invoke<PackEntry[]>('packs_sources', { modeId, kind }),
  packsImport: (modeId: string, kind: PackKind, paths: string[]) =>
    invoke<ImportResult>('packs_import', { modeId, kind, paths }),
  modsOverview: (modeId: string) => invoke<ModsOverview>('mods_overview', { modeId }),
  modsSearch: (modeId: string, query: string, category: string | null, sort: string, offset: number) =>
    invoke<SearchResult>('mods_search', { modeId, query, category, sort, offset }),
  modsImportSources: (modeId: string) => invoke<ModsImportSource[]>('mods_import_sources', { modeId }),
  modsInstall: (modeId: string, project: string) => invoke<InstallPlan>('mods_install', { modeId, project }),
  modsForceImport: (modeId: string, paths: string[]) => invoke<unknown>('mods_force_import', { modeId, paths }),
  modsRemove: (modeId: string, project: string) => invoke<string[]>('mods_remove', { modeId, project }),
  modsSetEnabled: (modeId: string, project: string, enabled: boolean) =>
    invoke<null>('mods_set_enabled', { modeId, project, enabled }),
  modsProject: (modeId: string, project: string) => invoke<ProjectVersions>('mods_project', { modeId, project }),
  modsUpdates: (modeId: string) => invoke<Record<string, string>>('mods_updates', { modeId }),
  modsUpdate: (modeId: string, project: string) => invoke<null>('mods_update', { modeId, project }),
  modsSetVersion: (modeId: string, project: string, version: string) =>
    invoke<null>('mods_set_version', { modeId, project, version }),

  onModesChanged: (handler: () => void): Promise<UnlistenFn> => listen<unknown>(EVENTS.modesChanged, () => handler()),
  onProgress: (handler: (event: ProgressEvent) => void): Promise<UnlistenFn> =>
    listen<ProgressEvent>(EVENTS.progress, handler),
  onGameLog: (handler: (lines: GameLogLine[]) => void): Promise<UnlistenFn> =>
    listen<GameLogLine[]>(EVENTS.gameLog, handler),
  onGameState: (handler: (event: GameStateEvent) => void): Promise<UnlistenFn> =>
    listen<GameStateEvent>(EVENTS.gameState, handler),
  onMsLogin: (handler: (outcome: LoginOutcome) => void): Promise<UnlistenFn> =>
    listen<LoginOutcome>(EVENTS.msLogin, handler),
  onVisibility: (handler: (visible: boolean) => void): Promise<UnlistenFn> =>
    listen<VisibilityEvent>(EVENTS.visibility, (payload) => handler(payload.visible)),
};

export type LauncherApiType = typeof LauncherApi;
