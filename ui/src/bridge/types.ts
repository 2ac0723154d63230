// Records exchanged with the backend, as the commands write them (camelCase keys).

export interface CommandError {
  code: string;
  message: string;
}

export type UnlistenFn = () => void;

export type AccountKind = 'offline' | 'microsoft';

export interface Account {
  uuid: string;
  username: string;
  kind: AccountKind;
}

export interface AccountsFile {
  accounts: Account[];
  active: string | null;
}

export interface DeviceCodePrompt {
  userCode: string;
  verificationUri: string;
  directUri: string;
  expiresInSecs: number;
}

export type LoginOutcome =
  | { state: 'success'; account: Account }
  | { state: 'error'; error: CommandError }
  | { state: 'cancelled' };

export interface ServerAddress {
  host: string;
  port: number;
}

export type Backdrop =
  | { kind: 'image'; src: string; focus?: string; zoom?: number }
  | { kind: 'aurora'; base: string; blobs: string[] };

export interface ModeArt {
  icon: string;
  logo?: string;
  logoHeight?: number;
  badge?: string;
  trailer?: string;
  backdrop: Backdrop;
  tint: string[];
}

export interface GameMode {
  id: string;
  name: string;
  tagline: string;
  minecraft: string;
  server: ServerAddress;
  accounts: AccountKind[];
  accent: string;
  recommendedRamMb: number;
  available: boolean;
  art: ModeArt;
}

export interface ModeSettings {
  maxMemoryMb: number | null;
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

export interface MemoryBudget {
  totalMb: number;
  maxMb: number;
}

export type GameState = 'installing' | 'updating' | 'verifying' | 'running' | 'stopped';

export interface GameStateEvent {
  modeId: string;
  state: GameState;
  background: boolean;
  exitCode?: number;
  error?: CommandError;
}

export type InstallStage =
  | 'resolving_version'
  | 'java'
  | 'loader'
  | 'client'
  | 'libraries'
  | 'assets'
  | 'mods'
  | 'launching';

export type ProgressEvent =
  | { kind: 'stage'; stage: InstallStage; background: boolean }
  | {
      kind: 'files';
      done_files: number;
      total_files: number;
      done_bytes: number;
      total_bytes: number;
      background: boolean;
    }
  | { kind: 'finished'; background: boolean };

export interface GameLogLine {
  stream: 'stdout' | 'stderr';
  line: string;
}

export interface VisibilityEvent {
  visible: boolean;
}

export type InstallStatus =
  | { state: 'notInstalled' }
  | { state: 'updateAvailable'; installed: string }
  | { state: 'ready' };

export interface ServerPing {
  version: string;
  online: number;
  max: number;
  latencyMs: number;
}

export type ServerStatus = 'online' | 'offline' | 'maintenance';

export interface PlayerCounts {
  players: Record<string, number>;
  status: Record<string, ServerStatus>;
}

interface FeedItemBase {
  id: string;
  at: string;
  player: string | null;
  uuid: string | null;
}

export type FeedItem = FeedItemBase &
  (
    | { kind: 'firstJoin'; memberNumber: number }
    | { kind: 'shopPurchase'; label: string }
    | { kind: 'vote'; service: string }
    | { kind: 'clanCreated'; name: string }
    | { kind: 'coinflip'; pot: number; loser: string }
    | { kind: 'auctionSold'; price: number; item: string; count: number; buyer: string }
  );

export interface NewsImage {
  url: string;
  width: number;
  height: number;
}

export interface NewsItem {
  id: string;
  category: 'news' | 'changelog';
  kind: 'event' | 'update' | 'teaser' | 'giveaway' | 'announcement' | null;
  title?: string;
  excerpt: string;
  content: string;
  thumbnail?: NewsImage;
  images: NewsImage[];
  publishedAt: string;
  editedAt?: string;
  url?: string;
}

export interface ModeNews {
  synced: boolean;
  items: NewsItem[];
}

export interface CorvathProfile {
  uuid: string;
  name: string;
  skarn: number;
  credits: number;
  rank: { id: number; name: string; colorHtml: string | null; expiresAt: string | null };
  boost: { active: boolean; until: string | null };
  leveling: { level: number; experience: number; requiredExperience: number };
  clan: { name: string; tag: string | null } | null;
}

export type CorvathAccount =
  | { state: 'offline' }
  | { state: 'notMember' }
  | { state: 'member'; profile: CorvathProfile };

export interface OptionsSource {
  source: string;
  profile: string | null;
  path: string;
  modifiedMs: number;
  language: string | null;
}

export type PackKind = 'resource' | 'shader';
export type PackCompat = 'compatible' | 'older' | 'newer' | 'unknown';

export interface PackEntry {
  kind: PackKind;
  source: string;
  profile: string | null;
  name: string;
  path: string;
  sizeBytes: number;
  description: string;
  icon: string | null;
  format: number | null;
  compat: PackCompat;
  enabled: boolean;
  already: boolean;
  modifiedMs: number;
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

export type HitState = 'installable' | 'installed' | 'inPack';

export interface PackSummary {
  name: string;
  versionNumber: string;
  modCount: number;
  files: string[];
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

export interface ModsOverview {
  minecraft: string;
  loader: string | null;
  pack: PackSummary | null;
  installed: ModEntry[];
  manual: string[];
  pending: boolean;
}

export interface SearchHitView {
  project: string;
  slug: string;
  title: string;
  description: string;
  iconUrl: string | null;
  downloads: number;
  author: string;
  state: HitState;
}

export interface SearchResult {
  hits: SearchHitView[];
  total: number;
  offset: number;
}

export interface VersionSummary {
  id: string;
  name: string;
  versionType: string;
  datePublished: string;
}

export interface ProjectVersions {
  project: string;
  versions: VersionSummary[];
}

export type Blocker =
  | { kind: 'noCompatibleVersion'; project: string }
  | { kind: 'alreadyInPack'; project: string }
  | { kind: 'missingDependency'; project: string; dep: string }
  | { kind: 'unavailable'; project: string };

export interface ModConflict {
  project: string;
  with: string;
}

export interface InstallPlan {
  adds: string[];
  blockers: Blocker[];
  conflicts: ModConflict[];
  installable: boolean;
}

export interface ManualMod {
  project: string;
  slug: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
  state: HitState;
}

export interface IncompatibleMod {
  project: string;
  title: string;
  iconUrl: string | null;
  fileName: string;
  versionNumber: string;
}

export interface ModsImportSource {
  launcher: string;
  instance: string;
  path: string;
  mods: ManualMod[];
  incompatible: IncompatibleMod[];
  skipped: number;
}
