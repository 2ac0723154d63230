// Every backend command and event the front-end uses, with its exact name and
// argument keys. Views call these methods and never name a command themselves.
// Names, argument keys, answers and payloads come from the backend's contract
// (contract.gen.ts): a key, a name or a field the backend does not have fails
// the type check.

import { invoke, on } from './ipc';
import { EVENTS, type Commands, type Events } from './contract.gen';
import type { PackKind, Settings, UnlistenFn } from './types';

export { EVENTS };

type Command = keyof Commands;

function call<C extends Command>(command: C, args: Commands[C]['args']): Promise<Commands[C]['answer']> {
  return invoke<Commands[C]['answer']>(command, args);
}

export const LauncherApi = {
  getModes: () => call('get_modes', {}),
  setModeOrder: (order: string[]) => call('set_mode_order', { order }),
  getAccounts: () => call('get_accounts', {}),
  addOfflineAccount: (username: string) => call('add_offline_account', { username }),
  setActiveAccount: (uuid: string) => call('set_active_account', { uuid }),
  removeAccount: (uuid: string) => call('remove_account', { uuid }),
  beginMicrosoftLogin: () => call('begin_microsoft_login', {}),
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
  getFeed: () => call('get_feed', {}),
  getModeNews: (modeId: string) => call('get_mode_news', { modeId }),
  getCorvathAccount: (uuid: string) => call('get_corvath_account', { uuid }),
  getInstallStatus: (modeId: string) => call('get_install_status', { modeId }),
  install: (modeId: string) => call('install', { modeId }),
  repair: (modeId: string) => call('repair', { modeId }),
  getPlaytime: (modeId: string) => call('get_playtime', { modeId }),
  openConsole: () => call('open_console', {}),
  getOptionsSources: (modeId: string) => call('get_options_sources', { modeId }),
  importOptions: (modeId: string, path: string) => call('import_options', { modeId, path }),
  uninstall: (modeId: string) => call('uninstall', { modeId }),
  packsSources: (modeId: string, kind: PackKind) => call('packs_sources', { modeId, kind }),
  packsImport: (modeId: string, kind: PackKind, paths: string[]) => call('packs_import', { modeId, kind, paths }),
  modsOverview: (modeId: string) => call('mods_overview', { modeId }),
  modsSearch: (modeId: string, query: string, category: string | null, sort: string, offset: number) =>
    call('mods_search', { modeId, query, category, sort, offset }),
  modsImportSources: (modeId: string) => call('mods_import_sources', { modeId }),
  modsInstall: (modeId: string, project: string) => call('mods_install', { modeId, project }),
  modsForceImport: (modeId: string, paths: string[]) => call('mods_force_import', { modeId, paths }),
  modsRemove: (modeId: string, project: string) => call('mods_remove', { modeId, project }),
  modsSetEnabled: (modeId: string, project: string, enabled: boolean) =>
    call('mods_set_enabled', { modeId, project, enabled }),
  modsProject: (modeId: string, project: string) => call('mods_project', { modeId, project }),
  modsUpdates: (modeId: string) => call('mods_updates', { modeId }),
  modsUpdate: (modeId: string, project: string) => call('mods_update', { modeId, project }),
  modsSetVersion: (modeId: string, project: string, version: string) =>
    call('mods_set_version', { modeId, project, version }),

  onModesChanged: (handler: () => void): Promise<UnlistenFn> => on(EVENTS.modesChanged, () => handler()),
  onProgress: (handler: (event: Events['corv://progress']) => void): Promise<UnlistenFn> => on(EVENTS.progress, handler),
  onGameLog: (handler: (lines: Events['corv://game-log']) => void): Promise<UnlistenFn> => on(EVENTS.gameLog, handler),
  onGameState: (handler: (event: Events['corv://game-state']) => void): Promise<UnlistenFn> =>
    on(EVENTS.gameState, handler),
  onMsLogin: (handler: (outcome: Events['corv://ms-login']) => void): Promise<UnlistenFn> => on(EVENTS.msLogin, handler),
  onVisibility: (handler: (visible: boolean) => void): Promise<UnlistenFn> =>
    on(EVENTS.visibility, (payload) => handler(payload.visible)),
};

export type LauncherApiType = typeof LauncherApi;
