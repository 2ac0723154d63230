// Every backend command and event the front-end uses, with its exact name and
// argument keys. Views call these methods and never name a command themselves.
// Names, argument keys and the answers and payloads the backend describes come
// from the backend's contract (contract.gen.ts): a key or a name the backend
// does not have fails the type check. Answers and payloads the backend writes
// by hand are typed in types.ts.

import { invoke, listen } from './ipc';
import { EVENTS, type Commands, type Events } from './contract.gen';
import type {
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
  ModeNews,
  ModsImportSource,
  ModsOverview,
  PackEntry,
  PackKind,
  ProgressEvent,
  ProjectVersions,
  SearchResult,
  Settings,
  UnlistenFn,
} from './types';

export { EVENTS };

type Command = keyof Commands;

function call<C extends Command>(command: C, args: Commands[C]['args']): Promise<Commands[C]['answer']> {
  return invoke<Commands[C]['answer']>(command, args);
}

// A command whose answer the backend writes by hand: the contract holds its
// name and argument keys, types.ts the answer's type.
type ByHand = { [C in Command]: unknown extends Commands[C]['answer'] ? C : never }[Command];

function callByHand<C extends ByHand>(command: C, args: Commands[C]['args']): Promise<unknown> {
  return invoke<unknown>(command, args);
}

function on<E extends keyof Events>(event: E, handler: (payload: Events[E]) => void): Promise<UnlistenFn> {
  return listen<Events[E]>(event, handler);
}

export const LauncherApi = {
  getModes: () => callByHand('get_modes', {}) as Promise<GameMode[]>,
  setModeOrder: (order: string[]) => call('set_mode_order', { order }),
  getAccounts: () => call('get_accounts', {}),
  addOfflineAccount: (username: string) => call('add_offline_account', { username }),
  setActiveAccount: (uuid: string) => call('set_active_account', { uuid }),
  removeAccount: (uuid: string) => call('remove_account', { uuid }),
  beginMicrosoftLogin: () => callByHand('begin_microsoft_login', {}) as Promise<DeviceCodePrompt>,
  cancelMicrosoftLogin: () => call('cancel_microsoft_login', {}),
  openExternal: (url: string) => call('open_external', { url }),
  play: (modeId: string) => call('play', { modeId }),
  stopGame: () => call('stop_game', {}),
  getGame: () => call('get_game', {}),
  getSettings: () => call('get_settings', {}),
  getMemoryBudget: () => call('get_memory_budget', {}),
  purgeData: () => call('purge_data', {}),
  setSettings: (settings: Settings) => call('set_settings', { settings }),
  openWeb: (label: string, url: string, title: string) => call('open_web', { label, url, title }),
  getLauncherVersion: () => call('get_launcher_version', {}),
  pingMode: (modeId: string) => call('ping_mode', { modeId }),
  getDiscordOnline: () => call('get_discord_online', {}),
  getPlayerCounts: () => call('get_player_counts', {}),
  getFeed: () => callByHand('get_feed', {}) as Promise<FeedItem[]>,
  getModeNews: (modeId: string) => call('get_mode_news', { modeId }) as Promise<ModeNews>,
  getCorvathAccount: (uuid: string) => callByHand('get_corvath_account', { uuid }) as Promise<CorvathAccount>,
  getInstallStatus: (modeId: string) => callByHand('get_install_status', { modeId }) as Promise<InstallStatus>,
  install: (modeId: string) => call('install', { modeId }),
  repair: (modeId: string) => call('repair', { modeId }),
  getPlaytime: (modeId: string) => call('get_playtime', { modeId }),
  openConsole: () => call('open_console', {}),
  getOptionsSources: (modeId: string) => call('get_options_sources', { modeId }),
  importOptions: (modeId: string, path: string) => call('import_options', { modeId, path }),
  uninstall: (modeId: string) => call('uninstall', { modeId }),
  packsSources: (modeId: string, kind: PackKind) => callByHand('packs_sources', { modeId, kind }) as Promise<PackEntry[]>,
  packsImport: (modeId: string, kind: PackKind, paths: string[]) =>
    callByHand('packs_import', { modeId, kind, paths }) as Promise<ImportResult>,
  modsOverview: (modeId: string) => callByHand('mods_overview', { modeId }) as Promise<ModsOverview>,
  modsSearch: (modeId: string, query: string, category: string | null, sort: string, offset: number) =>
    callByHand('mods_search', { modeId, query, category, sort, offset }) as Promise<SearchResult>,
  modsImportSources: (modeId: string) => call('mods_import_sources', { modeId }) as Promise<ModsImportSource[]>,
  modsInstall: (modeId: string, project: string) => callByHand('mods_install', { modeId, project }) as Promise<InstallPlan>,
  modsForceImport: (modeId: string, paths: string[]) => callByHand('mods_force_import', { modeId, paths }),
  modsRemove: (modeId: string, project: string) => call('mods_remove', { modeId, project }),
  modsSetEnabled: (modeId: string, project: string, enabled: boolean) =>
    call('mods_set_enabled', { modeId, project, enabled }),
  modsProject: (modeId: string, project: string) => callByHand('mods_project', { modeId, project }) as Promise<ProjectVersions>,
  modsUpdates: (modeId: string) => callByHand('mods_updates', { modeId }) as Promise<Record<string, string>>,
  modsUpdate: (modeId: string, project: string) => call('mods_update', { modeId, project }),
  modsSetVersion: (modeId: string, project: string, version: string) =>
    call('mods_set_version', { modeId, project, version }),

  onModesChanged: (handler: () => void): Promise<UnlistenFn> => on(EVENTS.modesChanged, () => handler()),
  onProgress: (handler: (event: ProgressEvent) => void): Promise<UnlistenFn> =>
    listen<ProgressEvent>(EVENTS.progress, handler),
  onGameLog: (handler: (lines: GameLogLine[]) => void): Promise<UnlistenFn> =>
    on(EVENTS.gameLog, handler),
  onGameState: (handler: (event: GameStateEvent) => void): Promise<UnlistenFn> =>
    on(EVENTS.gameState, handler),
  onMsLogin: (handler: (outcome: LoginOutcome) => void): Promise<UnlistenFn> =>
    listen<LoginOutcome>(EVENTS.msLogin, handler),
  onVisibility: (handler: (visible: boolean) => void): Promise<UnlistenFn> =>
    on(EVENTS.visibility, (payload) => handler(payload.visible)),
};

export type LauncherApiType = typeof LauncherApi;
