import { AnimatePresence, motion, useReducedMotion, useSpring, useTransform } from 'motion/react';
import { useEffect, useRef, useState } from 'react';
import { resolveModeArt } from '../bridge/art';
import type { ModeArt } from '../bridge/types';
import { AURORA_PERIOD_MS, ambientClock, auroraBlob, auroraDrift } from '../shared/ambient';
import { selectedMode, useLauncher } from '../shared/store';

function Aurora({ base, blobs, still }: { base: string; blobs: string[]; still: boolean }) {
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  useEffect(() => {
    if (still) return;
    // Each layer's drift starts where it appears, from the clock's time then.
    let origin: number | null = null;
    return ambientClock.subscribe(AURORA_PERIOD_MS, (ms) => {
      if (ms === null) return;
      origin ??= ms;
      refs.current.forEach((blob, n) => {
        if (!blob) return;
        const { x, y } = auroraDrift(n, ms - origin!);
        blob.style.transform = `translate(${x.toFixed(2)}px, ${y.toFixed(2)}px)`;
      });
    });
  }, [still, blobs.length]);
  return (
    <div className="absolute inset-0 overflow-hidden" style={{ background: base }}>
      {blobs.map((colour, n) => (
        <div
          key={n}
          ref={(el) => {
            refs.current[n] = el;
          }}
          data-aurora-blob
          className="absolute rounded-full"
          style={{
            width: 900 - 160 * n,
            height: 700 - 120 * n,
            left: `${18 + 28 * n}%`,
            top: `${-10 + 22 * n}%`,
            background: auroraBlob(colour, 900 - 160 * n, 700 - 120 * n),
          }}
        />
      ))}
      <div
        className="absolute inset-0"
        style={{
          opacity: 0.07,
          backgroundImage:
            'linear-gradient(#ffffff99 1px, transparent 1px), linear-gradient(90deg, #ffffff99 1px, transparent 1px)',
          backgroundSize: '48px 48px',
          maskImage: 'radial-gradient(ellipse at 50% 40%, #000, transparent 70%)',
        }}
      />
    </div>
  );
}

function Layer({ art, still }: { art: ModeArt; still: boolean }) {
  const [tint0, tint1] = [art.tint[0] ?? '#120a10', art.tint[1] ?? art.tint[0] ?? '#120a10'];
  const [failed, setFailed] = useState(false);
  const b = art.backdrop;
  return (
    <motion.div
      className="absolute -inset-6"
      style={{ background: `radial-gradient(circle at 70% 35%, ${tint1}40, transparent 60%), ${tint0}` }}
      initial={{ opacity: 0, scale: 1.12 }}
      animate={{ opacity: 1, scale: 1.06, transition: { opacity: { duration: 0.9, ease: 'easeOut' }, scale: { duration: 1.8, ease: [0.16, 1, 0.3, 1] } } }}
      exit={{ opacity: 0, scale: 1.02, transition: { duration: 0.9 } }}
    >
      {b.kind === 'image' ? (
        !failed && (
          <img
            src={b.src}
            alt=""
            className="absolute inset-0 h-full w-full object-cover"
            style={{ objectPosition: b.focus, transformOrigin: b.focus, transform: b.zoom ? `scale(${b.zoom})` : undefined }}
            onError={() => setFailed(true)}
          />
        )
      ) : (
        <Aurora base={b.base} blobs={b.blobs} still={still} />
      )}
    </motion.div>
  );
}

/** The selected mode's picture behind the whole window, drifting against the pointer. */
export function Backdrop() {
  const mode = useLauncher(selectedMode);
  const art = resolveModeArt(mode);
  const reduced = useReducedMotion() ?? false;
  const px = useSpring(0, { stiffness: 30, damping: 20 });
  const py = useSpring(0, { stiffness: 30, damping: 20 });
  const x = useTransform(px, [-1, 1], [14, -14]);
  const y = useTransform(py, [-1, 1], [8, -8]);
  useEffect(() => {
    if (reduced) return;
    const onMove = (e: MouseEvent) => {
      px.set((e.clientX / window.innerWidth) * 2 - 1);
      py.set((e.clientY / window.innerHeight) * 2 - 1);
    };
    window.addEventListener('mousemove', onMove);
    return () => window.removeEventListener('mousemove', onMove);
  }, [reduced, px, py]);
  // While the springs move it, the backdrop is a layer of its own that the web
  // view moves without painting it again; at rest it is painted with the rest
  // of the window, so that the window is one layer to composite when a live
  // dot or the aurora draws a frame.
  const [gliding, setGliding] = useState(false);
  useEffect(() => {
    const update = () => setGliding(px.isAnimating() || py.isAnimating());
    const offs = [px, py].flatMap((v) => [
      v.on('animationStart', () => setGliding(true)),
      v.on('animationComplete', update),
      v.on('animationCancel', update),
    ]);
    return () => offs.forEach((off) => off());
  }, [px, py]);
  const tint0 = art.tint[0] ?? '#120a10';
  return (
    <div aria-hidden className="pointer-events-none absolute inset-0 overflow-hidden">
      <motion.div className="absolute inset-0" style={reduced ? undefined : { x, y, willChange: gliding ? 'transform' : 'auto' }}>
        <AnimatePresence initial={false}>
          <Layer key={mode?.id ?? ''} art={art} still={reduced} />
        </AnimatePresence>
      </motion.div>
      <div className="absolute inset-0" style={{ background: `linear-gradient(90deg, ${tint0}e6 0%, ${tint0}99 34%, ${tint0}1a 62%, transparent 100%)` }} />
      <div
        className="absolute inset-0"
        style={{ background: `linear-gradient(180deg, rgba(18,10,16,.55) 0%, transparent 22%, transparent 55%, ${tint0}f2 100%)` }}
      />
    </div>
  );
}
