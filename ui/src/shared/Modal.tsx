import { AnimatePresence, motion } from 'motion/react';
import { LoaderCircle } from 'lucide-react';
import { useId, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Button } from './Button';
import { Veil, usePresentLayer } from './Veil';

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  width?: number;
  height?: number | string;
  padded?: boolean;
  stacked?: boolean;
  labelledBy?: string;
  className?: string;
  children?: ReactNode;
}

function ModalFrame({ onClose, width = 520, height, padded = true, stacked, labelledBy, className, children }: Omit<ModalProps, 'open'>) {
  const panel = useRef<HTMLDivElement>(null);
  usePresentLayer(panel, onClose);
  return (
    <Veil background={stacked ? 'rgba(8, 4, 8, 0.28)' : 'rgba(8, 4, 8, 0.5)'} blur={stacked ? undefined : 8} onPressOutside={onClose}>
      <motion.div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className={`glass relative flex flex-col overflow-hidden outline-none ${padded ? 'p-8' : ''} ${className ?? ''}`}
        style={{
          width,
          height,
          maxWidth: '92vw',
          maxHeight: '90vh',
          borderRadius: 24,
          background: 'var(--glass-strong)',
          boxShadow: 'var(--shadow)',
        }}
        initial={{ opacity: 0, y: 18, scale: 0.97 }}
        animate={{ opacity: 1, y: 0, scale: 1 }}
        exit={{ opacity: 0, y: 10, scale: 0.98 }}
        transition={{ type: 'spring', stiffness: 320, damping: 28 }}
      >
        {children}
      </motion.div>
    </Veil>
  );
}

/** The frame of every dialog, rendered above everything into the document body. */
export function Modal({ open, ...rest }: ModalProps) {
  return createPortal(<AnimatePresence>{open && <ModalFrame {...rest} />}</AnimatePresence>, document.body);
}

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  text?: ReactNode;
  // Opened over another dialog: the lighter veil, without a second blur.
  stacked?: boolean;
  children?: ReactNode;
}

export function ConfirmDialog({ open, title, confirmLabel, busy, onConfirm, onCancel, text, stacked, children }: ConfirmDialogProps) {
  const titleId = useId();
  // While the action runs the confirmation cannot be dismissed.
  const cancel = () => {
    if (!busy) onCancel();
  };
  return (
    <Modal open={open} onClose={cancel} width={460} labelledBy={titleId} stacked={stacked}>
      <h2 id={titleId} className="display m-0 text-2xl font-bold">
        {title}
      </h2>
      {text && <p className="mt-3 text-ink-2">{text}</p>}
      {children}
      <div className="mt-7 flex justify-end gap-3">
        <Button onClick={cancel} disabled={busy}>
          Annuler
        </Button>
        <Button variant="danger" onClick={onConfirm} disabled={busy}>
          {busy && <LoaderCircle size={18} className="animate-spin" aria-hidden />}
          {confirmLabel}
        </Button>
      </div>
    </Modal>
  );
}
