import type { OpenDialogOptions } from './dialog-open';

export type { DialogFilter, OpenDialogOptions } from './dialog-open';

/**
 * The native file picker. Its code is a chunk of its own, fetched the first
 * time a view asks for it. Gives the chosen path, or null when the user
 * cancels.
 */
export async function open(options: OpenDialogOptions = {}): Promise<string | null> {
  const { openNative } = await import('./dialog-open');
  return openNative(options);
}
