import { EVENTS } from './contract.gen';
import { callShell, on } from './ipc';
import type { UnlistenFn } from './types';

// The shell sends this event to a window's own page when that window changes size.
export const WINDOW_RESIZED_EVENT = EVENTS.windowResized;

// The shell applies window commands to the window whose page sent them.
function createHandle() {
  return {
    minimize: () => callShell('plugin:window|minimize', {}),
    toggleMaximize: () => callShell('plugin:window|toggle_maximize', {}),
    close: () => callShell('plugin:window|close', {}),
    isMaximized: () => callShell('plugin:window|is_maximized', {}),
  };
}

let handle: ReturnType<typeof createHandle> | null = null;

function current(): ReturnType<typeof createHandle> {
  handle ??= createHandle();
  return handle;
}

export const WindowControls = {
  minimize: () => current().minimize(),
  toggleMaximize: () => current().toggleMaximize(),
  close: () => current().close(),
  isMaximized: () => current().isMaximized(),
  onResized: (handler: () => void): Promise<UnlistenFn> => {
    current();
    return on(WINDOW_RESIZED_EVENT, () => handler());
  },
};
