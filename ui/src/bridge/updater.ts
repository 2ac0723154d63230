// The shell's updater and process commands, as the update banner uses them.

import type { DownloadEvent, UpdateDescriptor } from './contract.gen';
import { Channel } from './channel';
import { callShell } from './ipc';

export type { DownloadEvent, UpdateDescriptor };

export const Updater = {
  /** Null when the feed offers nothing newer than the running version. */
  check: () => callShell('plugin:updater|check', {}),
  /** Resolves once the package is verified and installed; its course arrives on `onEvent`. */
  downloadAndInstall: async (update: UpdateDescriptor, onEvent: (e: DownloadEvent) => void): Promise<void> => {
    await callShell('plugin:updater|download_and_install', { rid: update.rid, onEvent: new Channel(onEvent) });
  },
};

export const Process = {
  /** Starts the installed program anew; this page goes away. */
  restart: () => callShell('plugin:process|restart', {}),
};
