import { invoke, listen } from './ipc';
import type { UnlistenFn } from './types';

// The shell sends this event to a window's own page when that window changes size.
export const WINDOW_RESIZED_EVENT = 'window://resized';

interface WindowHandle {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
}

// The shell applies window commands to the window whose page sent them.
function createHandle(): WindowHandle {
  return {
    minimize: () => invoke<void>('plugin:window|minimize', {}),
    toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize', {}),
    close: () => invoke<void>('plugin:window|close', {}),
    isMaximized: () => invoke<boolean>('plugin:window|is_maximized', {}),
  };
}

let handle: WindowHandle | null = null;

function current(): WindowHandle {
  handle ??= createHandle();
  return handle;
}

export const WindowControls = {
  minimize: (): Promise<void> => current().minimize(),
  toggleMaximize: (): Promise<void> => current().toggleMaximize(),
  close: (): Promise<void> => current().close(),
  isMaximized: (): Promise<boolean> => current().isMaximized(),
  onResized: (handler: () => void): Promise<UnlistenFn> => {
    current();
    return listen<unknown>(WINDOW_RESIZED_EVENT, () => handler());
  },
};
