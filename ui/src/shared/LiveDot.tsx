import { useEffect, useRef } from 'react';
import { liveDots } from './ambient';

/** The green mark of something live, with its halo (`live-dot`, or `live-dot-sm` when small). */
export function LiveDot({ small }: { small?: boolean }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => (ref.current ? liveDots.add(ref.current) : undefined), []);
  return <span ref={ref} className={small ? 'live-dot-sm' : 'live-dot'} />;
}
