// The backend's side of the bridge, written by `npm run contract` from the
// contract the backend's build writes: do not edit, change the backend and
// run it again. `unknown` is a value the backend writes by hand (see types.ts).

export const EVENTS = Object.freeze({
  modesChanged: 'corv://modes-changed',
  progress: 'corv://progress',
  gameLog: 'corv://game-log',
  gameState: 'corv://game-state',
  msLogin: 'corv://ms-login',
  visibility: 'corv://visibility',
} as const);

/** The payload of each event. */
export interface Events {
  'corv://modes-changed': null;
  'corv://progress': unknown;
  'corv://game-log': GameLogLine[];
  'corv://game-state': GameStateEvent;
  'corv://ms-login': unknown;
  'corv://visibility': VisibilityEvent;
}

/** Each command's arguments, by key, and its answer. */
export interface Commands {
  play: { args: { modeId: string }; answer: null };
  install: { args: { modeId: string }; answer: null };
  repair: { args: { modeId: string }; answer: null };
  get_game: { args: Record<string, never>; answer: GameStateEvent | null };
  get_modes: { args: Record<string, never>; answer: unknown };
  get_accounts: { args: Record<string, never>; answer: AccountsFile };
  get_settings: { args: Record<string, never>; answer: Settings };
  get_memory_budget: { args: Record<string, never>; answer: MemoryBudget };
  get_launcher_version: { args: Record<string, never>; answer: string };
  cancel_microsoft_login: { args: Record<string, never>; answer: null };
  open_external: { args: { url: string }; answer: null };
  open_console: { args: Record<string, never>; answer: null };
  open_web: { args: { url: string; title: string; label: string }; answer: null };
  stop_game: { args: Record<string, never>; answer: null };
  begin_microsoft_login: { args: Record<string, never>; answer: unknown };
  get_corvath_account: { args: { uuid: string }; answer: unknown };
  get_mode_news: { args: { modeId: string }; answer: ModeNews };
  get_feed: { args: Record<string, never>; answer: unknown };
  get_player_counts: { args: Record<string, never>; answer: PlayerCounts };
  get_discord_online: { args: Record<string, never>; answer: number };
  ping_mode: { args: { modeId: string }; answer: ServerPing };
  mods_overview: { args: { modeId: string }; answer: unknown };
  mods_search: { args: { modeId: string; query: string; category?: string | null; sort: string; offset: number }; answer: unknown };
  mods_project: { args: { modeId: string; project: string }; answer: unknown };
  mods_install: { args: { modeId: string; project: string }; answer: unknown };
  mods_update: { args: { modeId: string; project: string }; answer: null };
  mods_updates: { args: { modeId: string }; answer: unknown };
  mods_set_version: { args: { modeId: string; project: string; version: string }; answer: null };
  mods_set_enabled: { args: { modeId: string; project: string; enabled: boolean }; answer: null };
  mods_remove: { args: { modeId: string; project: string }; answer: string[] };
  mods_import_sources: { args: { modeId: string }; answer: ModsImportSource[] };
  mods_force_import: { args: { modeId: string; paths: string[] }; answer: unknown };
  set_active_account: { args: { uuid: string }; answer: null };
  add_offline_account: { args: { username: string }; answer: Account };
  remove_account: { args: { uuid: string }; answer: null };
  get_playtime: { args: { modeId: string }; answer: number };
  get_install_status: { args: { modeId: string }; answer: unknown };
  uninstall: { args: { modeId: string }; answer: null };
  packs_sources: { args: { modeId: string; kind: 'resource' | 'shader' }; answer: unknown };
  packs_import: { args: { modeId: string; kind: 'resource' | 'shader'; paths: string[] }; answer: unknown };
  get_options_sources: { args: { modeId: string }; answer: OptionsSource[] };
  import_options: { args: { modeId: string; path: string }; answer: null };
  set_mode_order: { args: { order: string[] }; answer: null };
  set_settings: { args: { settings: Settings }; answer: Settings };
  purge_data: { args: Record<string, never>; answer: null };
}

export interface Account {
  kind: 'offline' | 'microsoft';
  username: string;
  uuid: string;
}

export interface AccountsFile {
  active: string | null;
  accounts: Account[];
}

export interface CommandError {
  code: string;
  message: string;
}

export interface CorvathBoost {
  active: boolean;
  until: string | null;
}

export interface CorvathClan {
  name: string;
  tag: string | null;
}

export interface CorvathLeveling {
  level: number;
  experience: number;
  requiredExperience: number;
}

export interface CorvathProfile {
  uuid: string;
  name: string;
  skarn: number;
  credits: number;
  rank: CorvathRank;
  boost: CorvathBoost;
  leveling: CorvathLeveling;
  clan: CorvathClan | null;
}

export interface CorvathRank {
  id: number;
  name: string;
  colorHtml: string | null;
  expiresAt: string | null;
}

export interface GameLogLine {
  stream: string;
  line: string;
}

export interface GameStateEvent {
  modeId: string;
  state: 'installing' | 'updating' | 'verifying' | 'running' | 'stopped';
  background: boolean;
  exitCode?: number;
  error?: CommandError;
}

export interface IncompatibleMod {
  project: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
}

export interface ManualMod {
  project: string;
  slug: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
  state: string;
}

export interface MemoryBudget {
  totalMb: number;
  maxMb: number;
}

export interface ModeNews {
  synced: boolean;
  items: NewsItem[];
}

export interface ModeSettings {
  maxMemoryMb: number | null;
}

export interface ModsImportSource {
  launcher: string;
  instance: string;
  path: string;
  mods: ManualMod[];
  incompatible: IncompatibleMod[];
  skipped: number;
}

export interface NewsImage {
  url: string;
  width: number;
  height: number;
}

export interface NewsItem {
  id: string;
  category: string;
  kind: 'update' | 'announcement' | 'event' | 'giveaway' | 'teaser' | null;
  title: string | null;
  excerpt: string;
  content: string;
  thumbnail: NewsImage | null;
  images: NewsImage[];
  publishedAt: string;
  editedAt: string | null;
  url: string | null;
}

export interface OptionsSource {
  source: string;
  profile: string | null;
  path: string;
  modifiedMs: number;
  language: string | null;
}

export interface PlayerCounts {
  players: Record<string, number>;
  status: Record<string, 'online' | 'offline' | 'maintenance'>;
}

export interface ServerAddress {
  host: string;
  port: number;
}

export interface ServerPing {
  online: number;
  max: number;
  latencyMs: number;
  version: string;
}

export interface Settings {
  memoryAuto: boolean;
  maxMemoryMb: number;
  perMode: Record<string, ModeSettings>;
  modeOrder: string[];
  launchAtLogin: boolean;
  closeToTray: boolean;
  discordPresence: boolean;
}

export interface VisibilityEvent {
  visible: boolean;
}
