// Escape closes the top-most open layer only (a menu before the dialog under it),
// and Tab stays inside an open dialog.

import { useEffect, useRef, type RefObject } from 'react';

interface Layer {
  order: number;
  close: { current: () => void };
}
const stack: Layer[] = [];
// Layers are ordered by when they opened, counted as they render: a parent
// renders before its children (whose effects run first), so a menu that
// opens together with its dialog still sits above it.
let opened = 0;

function onKeyDown(e: KeyboardEvent) {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  let top: Layer | undefined;
  for (const layer of stack) if (!top || layer.order > top.order) top = layer;
  if (!top) return;
  e.preventDefault();
  top.close.current();
}

export function useEscapeLayer(open: boolean, close: () => void): void {
  const ref = useRef<() => void>(close);
  ref.current = close;
  const order = useRef<number | null>(null);
  if (open && order.current === null) order.current = ++opened;
  if (!open) order.current = null;
  useEffect(() => {
    if (!open) return;
    const entry: Layer = { order: order.current ?? ++opened, close: ref };
    stack.push(entry);
    if (stack.length === 1) window.addEventListener('keydown', onKeyDown, { capture: true });
    return () => {
      const i = stack.indexOf(entry);
      if (i >= 0) stack.splice(i, 1);
      if (stack.length === 0) window.removeEventListener('keydown', onKeyDown, { capture: true });
    };
  }, [open]);
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function useFocusTrap(open: boolean, container: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const root = container.current;
    if (!open || !root) return;
    const previous = document.activeElement as HTMLElement | null;
    if (!root.contains(document.activeElement)) root.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const items = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        e.preventDefault();
        root.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (e.shiftKey && (active === first || active === root)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
    };
    root.addEventListener('keydown', onKey);
    return () => {
      root.removeEventListener('keydown', onKey);
      if (previous && previous.isConnected) previous.focus();
    };
  }, [open, container]);
}

/** Closes a popover on a press anywhere outside `ref`. */
export function useOutsidePress(open: boolean, ref: RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, ref, close]);
}
