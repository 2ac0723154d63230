import { invoke } from './ipc';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}

export function openNative(options: OpenDialogOptions): Promise<string | string[] | null> {
  // The request is built from these options; nothing may change them while it runs.
  Object.freeze(options);
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}
