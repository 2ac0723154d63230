import { motion, type HTMLMotionProps } from 'motion/react';
import type { ReactNode } from 'react';

const PRESS_SPRING = { type: 'spring', stiffness: 500, damping: 30, mass: 0.6 } as const;

export interface ButtonProps extends Omit<HTMLMotionProps<'button'>, 'children'> {
  variant?: 'default' | 'primary' | 'light' | 'danger';
  size?: 'md' | 'xl' | 'sm';
  sheen?: boolean;
  active?: boolean;
  children?: ReactNode;
}

export function Button({ variant = 'default', size = 'md', sheen, active, className, type, disabled, children, ...rest }: ButtonProps) {
  const classes = ['btn'];
  if (variant !== 'default') classes.push(`btn-${variant}`);
  if (size !== 'md') classes.push(`btn-${size}`);
  if (sheen) classes.push('btn-sheen');
  if (className) classes.push(className);
  return (
    <motion.button
      type={type ?? 'button'}
      className={classes.join(' ')}
      data-active={active ? 'true' : undefined}
      disabled={disabled}
      whileHover={disabled ? undefined : { y: -1.5 }}
      whileTap={disabled ? undefined : { scale: 0.96, y: 1 }}
      transition={PRESS_SPRING}
      {...rest}
    >
      {children}
    </motion.button>
  );
}

export interface IconButtonProps extends Omit<HTMLMotionProps<'button'>, 'children'> {
  label: string;
  tooltip?: boolean;
  danger?: boolean;
  children?: ReactNode;
}

/** A square icon button; its label is its accessible name (and tooltip when asked). */
export function IconButton({ label, tooltip, danger, className, children, ...rest }: IconButtonProps) {
  return (
    <motion.button
      type="button"
      aria-label={label}
      title={tooltip ? label : undefined}
      className={['icon-btn', danger ? 'danger' : '', className ?? ''].join(' ').trim()}
      whileTap={{ scale: 0.88 }}
      transition={{ type: 'spring', stiffness: 600, damping: 30 }}
      {...rest}
    >
      {children}
    </motion.button>
  );
}
