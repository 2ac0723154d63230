export { LauncherApi, EVENTS } from './api';
export { Channel } from './channel';
export { listenTogether } from './ipc';
export { Process, Updater } from './updater';
export type { DownloadEvent, UpdateDescriptor } from './updater';
export { WindowControls, WINDOW_RESIZED_EVENT } from './window';
export { open } from './dialog';
export type { DialogFilter, OpenDialogOptions } from './dialog';
export {
  BUSY_CAUSES,
  FALLBACK_ERROR,
  GENERAL_ERRORS,
  catalogueSentence,
  describeError,
  isCommandError,
  normalizeError,
} from './errors';
export type { ErrorDescription } from './errors';
export { STAGE_FALLBACK_LABEL, STAGE_LABELS, stageLabel } from './stages';
export {
  AVATAR_FALLBACK_SERVICE,
  AVATAR_SERVICE,
  DEFAULT_ART,
  accountAvatarFallbackUrl,
  accountAvatarUrl,
  playerAvatarUrl,
  resolveModeArt,
  toArtUrl,
} from './art';
export type * from './types';
