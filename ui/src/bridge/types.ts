// Records exchanged with the backend, as the commands write them (camelCase keys).
// Those the backend describes come from its contract (contract.gen.ts); the
// ones below are payloads it writes by hand, built from described parts where
// it has them, and the narrower views the front-end takes of a few described
// fields (an interface extending the described one, so that it stays one).

import type {
  Account,
  CommandError,
  Commands,
  CorvathProfile,
  GameStateEvent,
  ManualMod as DescribedManualMod,
  ModeNews as DescribedModeNews,
  ModsImportSource as DescribedModsImportSource,
  NewsItem as DescribedNewsItem,
  PlayerCounts,
  ServerAddress,
} from './contract.gen';

export type {
  Account,
  AccountsFile,
  CommandError,
  CorvathProfile,
  GameLogLine,
  GameStateEvent,
  IncompatibleMod,
  MemoryBudget,
  ModeSettings,
  NewsImage,
  OptionsSource,
  PlayerCounts,
  ServerAddress,
  ServerPing,
  Settings,
  VisibilityEvent,
} from './contract.gen';

export type AccountKind = Account['kind'];
export type GameState = GameStateEvent['state'];
export type ServerStatus = PlayerCounts['status'][string];
export type PackKind = Commands['packs_sources']['args']['kind'];

export interface NewsItem extends DescribedNewsItem {
  category: 'news' | 'changelog';
}

export interface ModeNews extends DescribedModeNews {
  items: NewsItem[];
}

export interface ManualMod extends DescribedManualMod {
  state: HitState;
}

export interface ModsImportSource extends DescribedModsImportSource {
  mods: ManualMod[];
}

export type UnlistenFn = () => void;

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

export type InstallStatus =
  | { state: 'notInstalled' }
  | { state: 'updateAvailable'; installed: string }
  | { state: 'ready' };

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

export type CorvathAccount =
  | { state: 'offline' }
  | { state: 'notMember' }
  | { state: 'member'; profile: CorvathProfile };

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

