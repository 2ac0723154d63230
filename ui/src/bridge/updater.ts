// The shell's updater and process commands, as the update banner uses them.

import type { DownloadEvent, ShellCommands, UpdateDescriptor } from './contract.gen';
import { Channel, invoke } from './ipc';

export type { DownloadEvent, UpdateDescriptor };

type Check = ShellCommands['plugin:updater|check'];
type DownloadAndInstall = ShellCommands['plugin:updater|download_and_install'];

export const Updater = {
  /** Null when the feed offers nothing newer than the running version. */
  check: () => invoke<Check['answer']>('plugin:updater|check', {}),
  /** Resolves once the package is verified and installed; its course arrives on `onEvent`. */
  downloadAndInstall: async (
    update: UpdateDescriptor,
    onEvent: (e: DownloadAndInstall['channel']) => void,
  ): Promise<void> => {
    const channel = new Channel<DownloadAndInstall['channel']>(onEvent);
    await invoke<DownloadAndInstall['answer']>('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
  },
};

export const Process = {
  /** Starts the installed program anew; this page goes away. */
  restart: () => invoke<null>('plugin:process|restart', {}),
};
