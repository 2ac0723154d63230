import { motion, useIsPresent } from 'motion/react';
import type { CSSProperties, ReactNode, RefObject } from 'react';
import { useEscapeLayer, useFocusTrap } from './layers';

/**
 * Makes the layer rendered inside an `AnimatePresence` close on Escape and keep Tab inside `container`.
 * A closing layer lets go of Escape and focus at once, not when its exit animation ends.
 */
export function usePresentLayer(container: RefObject<HTMLElement | null>, onEscape: () => void): void {
  const present = useIsPresent();
  useEscapeLayer(present, onEscape);
  useFocusTrap(present, container);
}

export interface VeilProps {
  background: string;
  blur?: number;
  onPressOutside: () => void;
  children?: ReactNode;
}

/** The dimmed full-window layer under a dialog; a press on the veil itself, not on what it holds, closes it. */
export function Veil({ background, blur, onPressOutside, children }: VeilProps) {
  const style: CSSProperties = { background };
  if (blur !== undefined) style.backdropFilter = `blur(${blur}px)`;
  return (
    <motion.div
      className="fixed inset-0 z-50 flex items-center justify-center"
      style={style}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onPressOutside();
      }}
    >
      {children}
    </motion.div>
  );
}
