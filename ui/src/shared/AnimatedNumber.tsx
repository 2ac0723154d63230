import { motion, useAnimate, useReducedMotion } from 'motion/react';
import { useEffect, useRef } from 'react';
import { formatNumber } from './format';
import { LiveDot } from './LiveDot';

const DIGITS = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'];
const ROLL = { type: 'spring', stiffness: 420, damping: 34, mass: 0.6 } as const;
const PULSE = { duration: 0.45, ease: [0.22, 1, 0.36, 1] } as const;

/** A number whose digits roll to their new value and that pulses when it changes. */
export function AnimatedNumber({ value, className }: { value: number; className?: string }) {
  const reduced = useReducedMotion();
  const text = formatNumber(value);
  const first = useRef(true);
  // The pulse is played on the element in place: remounting it would start the
  // digit columns over at their new place and cut their roll short.
  const [scope, animate] = useAnimate<HTMLSpanElement>();
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!scope.current) return;
    animate(scope.current, { scale: [1, 1.14, 1], filter: ['brightness(1)', 'brightness(1.8)', 'brightness(1)'] }, PULSE);
    // Only a new value pulses.
  }, [value]);

  if (reduced) return <span className={`tabular-nums ${className ?? ''}`}>{text}</span>;
  const chars = [...text];
  return (
    <span ref={scope} className={`inline-flex tabular-nums ${className ?? ''}`}>
      <span className="sr-only">{text}</span>
      <span aria-hidden className="inline-flex">
        {chars.map((c, i) => {
          const digit = DIGITS.indexOf(c);
          if (digit < 0) return <span key={`${chars.length - i}s`}>{'\u00a0'}</span>;
          return (
            <span key={chars.length - i} className="relative inline-block overflow-hidden" style={{ height: '1em', lineHeight: 1 }}>
              <motion.span className="flex flex-col" animate={{ y: `${-digit}em` }} initial={false} transition={ROLL}>
                {DIGITS.map((d) => (
                  <span key={d} style={{ height: '1em' }}>
                    {d}
                  </span>
                ))}
              </motion.span>
            </span>
          );
        })}
      </span>
    </span>
  );
}

export function LiveCount({ value, title, inline }: { value: number | null; title?: string; inline?: boolean }) {
  if (value === null) return null;
  if (inline) {
    return (
      <span className="inline-flex items-center gap-1.5 text-xs text-ink-3" title={title}>
        <LiveDot small />
        <AnimatedNumber value={value} />
      </span>
    );
  }
  return (
    <span className="badge" title={title}>
      <LiveDot />
      <AnimatedNumber value={value} />
    </span>
  );
}
