// The backend's side of the bridge, written by `npm run contract` from the
// contract the backend's build writes: do not edit, change the backend and
// run it again.

import type { Channel } from './channel';

export const EVENTS = Object.freeze({
  modesChanged: 'corv://modes-changed',
  progress: 'corv://progress',
  gameLog: 'corv://game-log',
  gameState: 'corv://game-state',
  msLogin: 'corv://ms-login',
  visibility: 'corv://visibility',
  windowResized: 'window://resized',
} as const);

/** The payload of each event. */
export interface Events {
  'corv://modes-changed': null;
  'corv://progress': ProgressEvent;
  'corv://game-log': GameLogLine[];
  'corv://game-state': GameStateEvent;
  'corv://ms-login': LoginOutcome;
  'corv://visibility': VisibilityEvent;
  'window://resized': WindowSize;
}

/** Each command's arguments, by key, and its answer. */
export interface Commands {
  play: { args: { modeId: string }; answer: null };
  install: { args: { modeId: string }; answer: null };
  repair: { args: { modeId: string }; answer: null };
  get_game: { args: Record<string, never>; answer: GameStateEvent | null };
  get_modes: { args: Record<string, never>; answer: GameMode[] };
  get_accounts: { args: Record<string, never>; answer: AccountsFile };
  get_settings: { args: Record<string, never>; answer: Settings };
  get_memory_budget: { args: Record<string, never>; answer: MemoryBudget };
  get_launcher_version: { args: Record<string, never>; answer: string };
  cancel_microsoft_login: { args: Record<string, never>; answer: null };
  open_external: { args: { url: string }; answer: null };
  open_console: { args: Record<string, never>; answer: null };
  open_web: { args: { url: string; title: string; label: string }; answer: null };
  stop_game: { args: Record<string, never>; answer: null };
  begin_microsoft_login: { args: Record<string, never>; answer: DeviceCodePrompt };
  get_corvath_account: { args: { uuid: string }; answer: CorvathAccount };
  get_mode_news: { args: { modeId: string }; answer: ModeNews };
  get_feed: { args: Record<string, never>; answer: FeedItem[] };
  get_player_counts: { args: Record<string, never>; answer: PlayerCounts };
  get_discord_online: { args: Record<string, never>; answer: number };
  ping_mode: { args: { modeId: string }; answer: ServerPing };
  mods_overview: { args: { modeId: string }; answer: ModsOverview };
  mods_search: { args: { modeId: string; query: string; category?: string | null; sort: string; offset: number }; answer: SearchResult };
  mods_project: { args: { modeId: string; project: string }; answer: ProjectVersions };
  mods_install: { args: { modeId: string; project: string }; answer: InstallPlan };
  mods_update: { args: { modeId: string; project: string }; answer: null };
  mods_updates: { args: { modeId: string }; answer: Record<string, string> };
  mods_set_version: { args: { modeId: string; project: string; version: string }; answer: null };
  mods_set_enabled: { args: { modeId: string; project: string; enabled: boolean }; answer: null };
  mods_remove: { args: { modeId: string; project: string }; answer: string[] };
  mods_import_sources: { args: { modeId: string }; answer: ModsImportSource[] };
  mods_force_import: { args: { modeId: string; paths: string[] }; answer: CopiedJars };
  set_active_account: { args: { uuid: string }; answer: null };
  add_offline_account: { args: { username: string }; answer: Account };
  remove_account: { args: { uuid: string }; answer: null };
  get_playtime: { args: { modeId: string }; answer: number };
  get_install_status: { args: { modeId: string }; answer: InstallStatus };
  uninstall: { args: { modeId: string }; answer: null };
  packs_sources: { args: { modeId: string; kind: 'resource' | 'shader' }; answer: PackEntry[] };
  packs_import: { args: { modeId: string; kind: 'resource' | 'shader'; paths: string[] }; answer: ImportResult };
  get_options_sources: { args: { modeId: string }; answer: OptionsSource[] };
  import_options: { args: { modeId: string; path: string }; answer: null };
  set_mode_order: { args: { order: string[] }; answer: null };
  set_settings: { args: { settings: Settings }; answer: Settings };
  purge_data: { args: Record<string, never>; answer: null };
}

/** The shell's own commands the pages call: each one's arguments, by key, and its answer. */
export interface ShellCommands {
  'plugin:app|identifier': { args: Record<string, never>; answer: string };
  'plugin:app|name': { args: Record<string, never>; answer: string };
  'plugin:app|version': { args: Record<string, never>; answer: string };
  'plugin:dialog|open': { args: { options?: OpenDialogOptions | null }; answer: string | null };
  'plugin:event|listen': { args: { event: string }; answer: null };
  'plugin:event|unlisten': { args: { event: string }; answer: null };
  'plugin:process|exit': { args: { code?: number | null }; answer: null };
  'plugin:process|restart': { args: Record<string, never>; answer: null };
  'plugin:window|close': { args: Record<string, never>; answer: null };
  'plugin:window|internal_toggle_maximize': { args: Record<string, never>; answer: null };
  'plugin:window|is_decorated': { args: Record<string, never>; answer: boolean };
  'plugin:window|is_focused': { args: Record<string, never>; answer: boolean };
  'plugin:window|is_maximized': { args: Record<string, never>; answer: boolean };
  'plugin:window|is_minimized': { args: Record<string, never>; answer: boolean };
  'plugin:window|is_resizable': { args: Record<string, never>; answer: boolean };
  'plugin:window|is_visible': { args: Record<string, never>; answer: boolean };
  'plugin:window|maximize': { args: Record<string, never>; answer: null };
  'plugin:window|minimize': { args: Record<string, never>; answer: null };
  'plugin:window|start_dragging': { args: Record<string, never>; answer: null };
  'plugin:window|title': { args: Record<string, never>; answer: string };
  'plugin:window|toggle_maximize': { args: Record<string, never>; answer: null };
  'plugin:window|unmaximize': { args: Record<string, never>; answer: null };
  'plugin:updater|check': { args: Record<string, never>; answer: UpdateDescriptor | null };
  'plugin:updater|download_and_install': { args: { rid: number; onEvent: Channel<DownloadEvent> }; answer: null };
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

export type Backdrop =
  | { kind: 'image'; src: string; focus: string; zoom?: number }
  | { kind: 'aurora'; base: string; blobs: string[] };

export type Blocker =
  | { kind: 'noCompatibleVersion'; project: string }
  | { kind: 'alreadyInPack'; project: string }
  | { kind: 'missingDependency'; project: string; dep: string }
  | { kind: 'unavailable'; project: string };

export interface CommandError {
  code: string;
  message: string;
  cause?: 'runtimeSwitching' | 'runtimeChanged' | 'runtimeInUse' | 'versionSwitching' | 'versionInUse' | 'modeElsewhere' | 'gameElsewhere';
}

export interface CopiedJars {
  copied: string[];
  skipped: string[];
}

export type CorvathAccount =
  | { state: 'offline' }
  | { state: 'notMember' }
  | { state: 'member'; profile: CorvathProfile };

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

export interface DeviceCodePrompt {
  userCode: string;
  verificationUri: string;
  directUri: string;
  expiresInSecs: number;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export type DownloadEvent =
  | { event: 'Started'; data: DownloadStarted }
  | { event: 'Progress'; data: DownloadProgress }
  | { event: 'Finished' };

export interface DownloadProgress {
  chunkLength: number;
}

export interface DownloadStarted {
  contentLength?: number;
}

export type FeedItem =
  | { kind: 'firstJoin'; id: string; at: string; player: string | null; uuid: string | null; memberNumber: number }
  | { kind: 'shopPurchase'; id: string; at: string; player: string | null; uuid: string | null; label: string }
  | { kind: 'vote'; id: string; at: string; player: string | null; uuid: string | null; service: string }
  | { kind: 'clanCreated'; id: string; at: string; player: string | null; uuid: string | null; name: string }
  | { kind: 'coinflip'; id: string; at: string; player: string | null; uuid: string | null; pot: number; loser: string }
  | { kind: 'auctionSold'; id: string; at: string; player: string | null; uuid: string | null; price: number; item: string; count: number; buyer: string };

export interface GameLogLine {
  stream: string;
  line: string;
}

export interface GameMode {
  id: string;
  name: string;
  tagline: string;
  minecraft: string;
  server: ServerAddress;
  accounts: ('offline' | 'microsoft')[];
  accent: string;
  recommendedRamMb: number;
  available: boolean;
  art: ModeArt;
}

export interface GameStateEvent {
  modeId: string;
  state: 'installing' | 'updating' | 'verifying' | 'running' | 'stopped';
  background: boolean;
  exitCode?: number;
  error?: CommandError;
}

export interface ImportFailure {
  name: string;
  code: string;
}

export interface ImportResult {
  copied: string[];
  kept: string[];
  enabled: string[];
  failed: ImportFailure[];
}

export interface IncompatibleMod {
  project: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
}

export interface InstallPlan {
  adds: string[];
  blockers: Blocker[];
  conflicts: ModConflict[];
  installable: boolean;
}

export type InstallStatus =
  | { state: 'notInstalled' }
  | { state: 'updateAvailable'; installed: string }
  | { state: 'ready' };

export type LoginOutcome =
  | { state: 'success'; account: Account }
  | { state: 'error'; error: CommandError }
  | { state: 'cancelled' };

export interface ManualMod {
  project: string;
  slug: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
  state: 'installable' | 'installed' | 'inPack';
}

export interface MemoryBudget {
  totalMb: number;
  maxMb: number;
}

export interface ModConflict {
  project: string;
  with: string;
}

export interface ModEntry {
  project: string;
  slug: string;
  name: string;
  description: string;
  iconUrl: string | null;
  version: string;
  enabled: boolean;
  explicit: boolean;
  stale: boolean;
  providedByPack: boolean;
}

export interface ModeArt {
  icon: string;
  logo?: string;
  logoHeight: number;
  backdrop: Backdrop;
  tint: string[];
  badge?: string;
  trailer?: string;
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

export interface ModsOverview {
  minecraft: string;
  loader: string | null;
  pack: PackSummary | null;
  installed: ModEntry[];
  manual: string[];
  pending: boolean;
}

export interface NewsImage {
  url: string;
  width: number;
  height: number;
}

export interface NewsItem {
  id: string;
  category: 'news' | 'changelog';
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

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
}

export interface OptionsSource {
  source: string;
  profile: string | null;
  path: string;
  modifiedMs: number;
  language: string | null;
}

export interface PackEntry {
  kind: 'resource' | 'shader';
  source: string;
  profile: string | null;
  name: string;
  path: string;
  sizeBytes: number;
  description: string;
  icon: string | null;
  format: number | null;
  compat: 'compatible' | 'older' | 'newer' | 'unknown';
  enabled: boolean;
  already: boolean;
  modifiedMs: number;
}

export interface PackSummary {
  name: string;
  versionNumber: string;
  modCount: number;
  files: string[];
}

export interface PlayerCounts {
  players: Record<string, number>;
  status: Record<string, 'online' | 'offline' | 'maintenance'>;
}

export type ProgressEvent =
  | { kind: 'stage'; stage: 'resolving_version' | 'java' | 'loader' | 'client' | 'libraries' | 'assets' | 'mods' | 'launching'; background: boolean }
  | { kind: 'files'; done_files: number; total_files: number; done_bytes: number; total_bytes: number; background: boolean }
  | { kind: 'finished'; background: boolean };

export interface ProjectVersions {
  project: string;
  versions: VersionSummary[];
}

export interface SearchHitView {
  project: string;
  slug: string;
  title: string;
  description: string;
  iconUrl: string | null;
  downloads: number;
  author: string;
  state: 'installable' | 'installed' | 'inPack';
}

export interface SearchResult {
  hits: SearchHitView[];
  total: number;
  offset: number;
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

export interface UpdateDescriptor {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export interface VersionSummary {
  id: string;
  name: string;
  versionType: string;
  datePublished: string;
}

export interface VisibilityEvent {
  visible: boolean;
}

export interface WindowSize {
  width: number;
  height: number;
}
