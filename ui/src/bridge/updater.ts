// The shell's updater and process commands, as the update banner uses them.

import { Channel, invoke } from './ipc';

/** A newer version the update feed offers. */
export interface UpdateDescriptor {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const Updater = {
  /** Null when the feed offers nothing newer than the running version. */
  check: () => invoke<UpdateDescriptor | null>('plugin:updater|check', {}),
  /** Resolves once the package is verified and installed; its course arrives on `onEvent`. */
  downloadAndInstall: async (update: UpdateDescriptor, onEvent: (e: DownloadEvent) => void): Promise<void> => {
    const channel = new Channel<DownloadEvent>(onEvent);
    await invoke<null>('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
  },
};

export const Process = {
  /** Starts the installed program anew; this page goes away. */
  restart: () => invoke<null>('plugin:process|restart', {}),
};
