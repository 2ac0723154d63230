// The window's endless animations (the backdrop's drift, the live dots' halo)
// run on one slow clock instead of the web view's frame rate, and not at all
// while nobody can be looking at the window.
//
// Every frame the web view draws makes it composite and present the whole
// window; without GPU acceleration that is several milliseconds of CPU per
// frame, so an animation left to run at 60 frames per second keeps cores busy
// for as long as the window is open. A blob that drifts by a pixel or two per
// second looks the same at a few frames per second, and the subscribers of
// this clock share its ticks, so their changes land in the same frames.

import { cubicBezier, easeInOut } from 'motion/react';
import type { LauncherState, LauncherStore } from './store';

type Frame = (ms: number | null) => void;

export interface AmbientClock {
  /**
   * Calls `frame` with the clock's running time in milliseconds at once when
   * the clock runs, then on every multiple of `periodMs` of it while it runs,
   * and with null when the clock stops. Running time does not pass while the
   * clock is stopped, so an animation goes on from where it stood at its next
   * tick. Returns the unsubscribe function.
   */
  subscribe(periodMs: number, frame: Frame): () => void;
  /** Stops the clock while any reason holds it; `reason` names the caller's. */
  hold(reason: string, held: boolean): void;
  running(): boolean;
}

export interface ClockTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const REAL_TIMERS: ClockTimers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// A timer may fire a little early; a tick that close to its due time counts as due.
const EARLY_MS = 4;

interface Subscriber {
  periodMs: number;
  frame: Frame;
  due: number; // running time of its next tick
}

export function createAmbientClock(timers: ClockTimers = REAL_TIMERS): AmbientClock {
  const subscribers = new Set<Subscriber>();
  const holds = new Set<string>();
  let elapsedBefore = 0; // running time up to the last start
  let startedAt = timers.now();
  let timer: unknown = null;

  const running = () => holds.size === 0;
  const elapsed = () => (running() ? elapsedBefore + timers.now() - startedAt : elapsedBefore);
  // Ticks fall on multiples of each period of the shared running time, so the
  // ticks of a period that divides another's bring no frame of their own.
  const nextDue = (s: Subscriber, now: number) => (Math.floor((now + EARLY_MS) / s.periodMs) + 1) * s.periodMs;
  const run = (s: Subscriber, now: number) => {
    s.due = nextDue(s, now);
    s.frame(now);
  };

  const disarm = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const arm = () => {
    disarm();
    if (!running() || subscribers.size === 0) return;
    let due = Infinity;
    for (const s of subscribers) due = Math.min(due, s.due);
    timer = timers.setTimeout(tick, Math.max(0, due - elapsed()));
  };
  const tick = () => {
    timer = null;
    const now = elapsed();
    for (const s of [...subscribers]) if (subscribers.has(s) && s.due <= now + EARLY_MS) run(s, now);
    arm();
  };

  return {
    subscribe(periodMs, frame) {
      const s: Subscriber = { periodMs, frame, due: 0 };
      subscribers.add(s);
      if (running()) run(s, elapsed());
      arm();
      return () => {
        subscribers.delete(s);
        arm();
      };
    },
    hold(reason, held) {
      const was = running();
      if (held) holds.add(reason);
      else holds.delete(reason);
      if (was === running()) return;
      if (was) {
        elapsedBefore += timers.now() - startedAt;
        disarm();
        for (const s of [...subscribers]) s.frame(null);
      } else {
        // Each goes on at its next tick, from where it stood.
        startedAt = timers.now();
        arm();
      }
    },
    running,
  };
}

/** The page's one clock. */
export const ambientClock = createAmbientClock();

/**
 * Holds `clock` while the page's window is not focused or not shown, and
 * while the system asks for reduced motion. A window that is covered or
 * minimised has lost the focus; focus moving into a frame of the page (the
 * trailer's player) is still the page's. Returns the teardown.
 */
export function watchAttention(clock: AmbientClock, win: Window = window): () => void {
  const doc = win.document;
  const onFocus = () => clock.hold('focus', false);
  const onBlur = () => clock.hold('focus', doc.activeElement?.tagName !== 'IFRAME');
  const onVisibility = () => clock.hold('hidden', doc.visibilityState === 'hidden');
  const reduced = win.matchMedia('(prefers-reduced-motion: reduce)');
  const onMotion = () => clock.hold('reduced-motion', reduced.matches);
  clock.hold('focus', !doc.hasFocus());
  onVisibility();
  onMotion();
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', onVisibility);
  reduced.addEventListener('change', onMotion);
  return () => {
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    doc.removeEventListener('visibilitychange', onVisibility);
    reduced.removeEventListener('change', onMotion);
  };
}

/**
 * Holds `clock` for the main window's own reasons: while the window is hidden
 * to the tray (the backend's visibility events; a hidden web view may still
 * run timers) and while a game of the launcher runs, when the player is in
 * the game and its frames are what the cores are for. Returns the teardown.
 */
export function watchLauncher(
  clock: AmbientClock,
  store: LauncherStore,
  shown: { visible(): boolean; subscribe(listener: (visible: boolean) => void): () => void },
): () => void {
  const gameRuns = (s: LauncherState) => s.game?.state === 'running';
  clock.hold('tray', !shown.visible());
  clock.hold('game', gameRuns(store.getState()));
  const offShown = shown.subscribe((visible) => clock.hold('tray', !visible));
  const offStore = store.subscribe((now) => clock.hold('game', gameRuns(now)));
  return () => {
    offShown();
    offStore();
  };
}

// --- The aurora's drift --------------------------------------------------------

/**
 * Milliseconds between two positions of the aurora's blobs: a blob moves
 * 5 px a second at its fastest, and a step of a few pixels of a gradient
 * that spans hundreds changes no pixel by more than a level or so.
 */
export const AURORA_PERIOD_MS = 1000;

/**
 * Where the n-th blob of an aurora stands `ms` after it appeared: from its
 * place out to (40 − 30n, −30 + 18n) px and back, easing in and out on each
 * way, over 26 + 8n seconds, again and again.
 */
export function auroraDrift(n: number, ms: number): { x: number; y: number } {
  const cycle = (26 + 8 * n) * 1000;
  const p = (((ms % cycle) + cycle) % cycle) / cycle;
  const k = easeInOut(p < 0.5 ? p * 2 : 2 - p * 2);
  return { x: (40 - 30 * n) * k, y: (-30 + 18 * n) * k };
}

const BLOB_ALPHA = 0x55;
const BLOB_FADE = 0.7;
const BLOB_BLUR_PX = 40;
const BLOB_STOPS = 24;
const blobCache = new Map<string, string>();

/**
 * The background of an aurora blob: its colour at alpha 55 (hex) fading out at
 * 70 % of the ellipse, as seen through a 40 px blur, painted as a gradient of
 * its own. A blur filter would be applied again at every frame the blob moves;
 * the gradient is drawn once. The blur's profile is worked out here by
 * averaging the sharp fade over a Gaussian of the blur's deviation, in the
 * ellipse's own scale.
 */
export function auroraBlob(colour: string, width: number, height: number): string {
  const key = `${colour} ${width} ${height}`;
  const known = blobCache.get(key);
  if (known !== undefined) return known;
  const sigma = BLOB_BLUR_PX / Math.sqrt((width / 2) * (height / 2));
  const span = 3 * sigma;
  const step = sigma / 4;
  const samples: [number, number, number][] = [];
  let total = 0;
  for (let dx = -span; dx <= span + 1e-9; dx += step) {
    for (let dy = -span; dy <= span + 1e-9; dy += step) {
      const w = Math.exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      samples.push([dx, dy, w]);
      total += w;
    }
  }
  const fade = (r: number) => Math.max(0, 1 - r / BLOB_FADE);
  const end = Math.min(1, BLOB_FADE + span);
  const stops: string[] = [];
  for (let i = 0; i <= BLOB_STOPS; i++) {
    const r = (end * i) / BLOB_STOPS;
    let v = 0;
    for (const [dx, dy, w] of samples) v += w * fade(Math.hypot(r + dx, dy));
    const alpha = Math.round((BLOB_ALPHA * v) / total);
    stops.push(`${colour}${alpha.toString(16).padStart(2, '0')} ${(r * 100).toFixed(2)}%`);
  }
  const css = `radial-gradient(closest-side, ${stops.join(', ')}, transparent)`;
  blobCache.set(key, css);
  return css;
}

// --- The live dots' halo -------------------------------------------------------

/** The halo's frames: ten a second, enough for a 7 px ring that grows and fades. */
export const PING_PERIOD_MS = 100;
const PING_CYCLE_MS = 1800;
const pingEase = cubicBezier(0, 0, 0.2, 1);

/**
 * The halo of a live dot `ms` into its cycle (keyframes `ping`): it grows from
 * the dot's size to twice that while it fades from 0.7 to nothing over the
 * first 80 % of 1.8 s, then stays out of sight.
 */
export function ping(ms: number): { scale: number; opacity: number } {
  const q = (((ms % PING_CYCLE_MS) + PING_CYCLE_MS) % PING_CYCLE_MS) / PING_CYCLE_MS;
  if (q >= 0.8) return { scale: 2, opacity: 0 };
  const f = pingEase(q / 0.8);
  return { scale: 1 + f, opacity: 0.7 * (1 - f) };
}

const PULSE_CYCLE_MS = 1400;

/**
 * The light of the mark of a background update `ms` into its cycle: from full
 * down to 0.35 and back, easing in and out, every 1.4 s.
 */
export function pulse(ms: number): number {
  const q = (((ms % PULSE_CYCLE_MS) + PULSE_CYCLE_MS) % PULSE_CYCLE_MS) / PULSE_CYCLE_MS;
  return 1 - 0.65 * easeInOut(q < 0.5 ? q * 2 : 2 - q * 2);
}

/**
 * The live dots on the page, whose halo follows `clock` while any is shown:
 * each dot's halo reads `--ping-scale` and `--ping-opacity`, and without them
 * (the clock stopped) it lies hidden under the dot.
 */
export function createLiveDots(clock: AmbientClock) {
  const dots = new Set<HTMLElement>();
  let last: { scale: string; opacity: string } | null = null;
  let unsubscribe: (() => void) | null = null;
  const paint = (dot: HTMLElement) => {
    if (last) {
      dot.style.setProperty('--ping-scale', last.scale);
      dot.style.setProperty('--ping-opacity', last.opacity);
    } else {
      dot.style.removeProperty('--ping-scale');
      dot.style.removeProperty('--ping-opacity');
    }
  };
  const frame = (ms: number | null) => {
    let next: typeof last = null;
    if (ms !== null) {
      const p = ping(ms);
      next = { scale: p.scale.toFixed(3), opacity: p.opacity.toFixed(3) };
    }
    // An unchanged halo (its still fifth) is not written, so it draws no frame.
    if (next?.scale === last?.scale && next?.opacity === last?.opacity) return;
    last = next;
    for (const dot of dots) paint(dot);
  };
  return {
    /** Shows the halo on `dot` until the returned function is called. */
    add(dot: HTMLElement): () => void {
      dots.add(dot);
      if (unsubscribe === null) unsubscribe = clock.subscribe(PING_PERIOD_MS, frame);
      else paint(dot);
      return () => {
        dots.delete(dot);
        if (dots.size === 0 && unsubscribe !== null) {
          unsubscribe();
          unsubscribe = null;
          last = null;
        }
      };
    },
  };
}

export const liveDots = createLiveDots(ambientClock);
