// Records exchanged with the backend, as the commands write them (camelCase
// keys): every one comes from the backend's contract (contract.gen.ts); the
// names below are the front-end's handles on parts of them.

import type { Account, Commands, CommandError, GameStateEvent, PlayerCounts, ProgressEvent } from './contract.gen';

export type {
  Account,
  AccountsFile,
  Backdrop,
  Blocker,
  CommandError,
  CorvathAccount,
  CorvathProfile,
  DeviceCodePrompt,
  FeedItem,
  GameLogLine,
  GameMode,
  GameStateEvent,
  ImportFailure,
  ImportResult,
  IncompatibleMod,
  InstallPlan,
  InstallStatus,
  LoginOutcome,
  ManualMod,
  MemoryBudget,
  ModConflict,
  ModEntry,
  ModeArt,
  ModeNews,
  ModeSettings,
  ModsImportSource,
  ModsOverview,
  NewsImage,
  NewsItem,
  OptionsSource,
  PackEntry,
  PackSummary,
  PlayerCounts,
  ProgressEvent,
  ProjectVersions,
  SearchHitView,
  SearchResult,
  ServerAddress,
  ServerPing,
  Settings,
  VersionSummary,
  VisibilityEvent,
} from './contract.gen';

export type AccountKind = Account['kind'];
export type BusyCause = NonNullable<CommandError['cause']>;
export type GameState = GameStateEvent['state'];
export type ServerStatus = PlayerCounts['status'][string];
export type PackKind = Commands['packs_sources']['args']['kind'];
export type PackCompat = Commands['packs_sources']['answer'][number]['compat'];
export type HitState = Commands['mods_search']['answer']['hits'][number]['state'];
export type InstallStage = Extract<ProgressEvent, { kind: 'stage' }>['stage'];

export type UnlistenFn = () => void;
