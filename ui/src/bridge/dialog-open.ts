import type { OpenDialogOptions } from './contract.gen';
import { callShell } from './ipc';

export type { DialogFilter, OpenDialogOptions } from './contract.gen';

export function openNative(options: OpenDialogOptions): Promise<string | null> {
  // The request is built from these options; nothing may change them while it runs.
  Object.freeze(options);
  return callShell('plugin:dialog|open', { options });
}
