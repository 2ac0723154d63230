// The page is an application, not a browser tab: no reload, print, find, view
// source, zoom, developer tools or page replacement by a dropped file.

const ALWAYS_BLOCKED = new Set(['F12', 'F5', 'F3', 'F7']);
const BLOCKED_WITH_CTRL_SHIFT = new Set(['I', 'J', 'C', 'R']);
const BLOCKED_WITH_CTRL = new Set(['r', 'p', 'f', 'g', 'u', 's', 'o', 'j', '+', '-', '=', '0']);

export function isBlockedKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  if (ALWAYS_BLOCKED.has(e.key)) return true;
  if (!e.ctrlKey && !e.metaKey) return false;
  if (e.shiftKey && BLOCKED_WITH_CTRL_SHIFT.has(e.key.toUpperCase())) return true;
  return BLOCKED_WITH_CTRL.has(e.key.toLowerCase());
}

// Where the native menu still helps: editing text, or copying a selection.
function allowsContextMenu(doc: Document, target: EventTarget | null): boolean {
  if (target instanceof Element && target.closest('input, textarea, [contenteditable=""]')) return true;
  const selection = doc.getSelection?.()?.toString() ?? '';
  return selection.trim() !== '';
}

function preventDefault(e: Event): void {
  e.preventDefault();
}

export function hardenWebView(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => {
    if (!allowsContextMenu(doc, e.target)) e.preventDefault();
  });
  doc.addEventListener(
    'keydown',
    (e) => {
      if (!isBlockedKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
    },
    { capture: true },
  );
  doc.addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey) e.preventDefault();
    },
    { passive: false },
  );
  doc.addEventListener('gesturestart', preventDefault);
  doc.addEventListener('dragover', preventDefault);
  doc.addEventListener('drop', preventDefault);
}
