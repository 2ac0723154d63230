import { describe, expect, it } from 'vitest';
import {
  AURORA_PERIOD_MS,
  PING_PERIOD_MS,
  pulse,
  auroraBlob,
  auroraDrift,
  createAmbientClock,
  createLiveDots,
  ping,
  watchAttention,
  watchLauncher,
  type ClockTimers,
} from '../src/shared/ambient';
import { createLauncherStore } from '../src/shared/store';

/** Timers under the test's hand: `advance` runs what falls due, in order, each a little late as real timers are. */
function manualTimers(lateMs = 1) {
  let now = 0;
  let next = 1;
  const pending = new Map<number, { at: number; fn: () => void }>();
  const timers: ClockTimers & { advance(ms: number): void; fired: number; armed(): number } = {
    fired: 0,
    now: () => now,
    setTimeout(fn, ms) {
      pending.set(next, { at: now + ms + lateMs, fn });
      return next++;
    },
    clearTimeout(handle) {
      pending.delete(handle as number);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        timers.fired++;
        due[1].fn();
      }
      now = end;
    },
    armed: () => pending.size,
  };
  return timers;
}

describe('the ambient clock', () => {
  it('ticks each subscriber on multiples of its period, sharing the timer where periods meet', () => {
    const timers = manualTimers();
    const clock = createAmbientClock(timers);
    const fast: (number | null)[] = [];
    const slow: (number | null)[] = [];
    clock.subscribe(100, (ms) => fast.push(ms));
    clock.subscribe(1000, (ms) => slow.push(ms));
    timers.advance(2050);
    // At once, then every 100 ms; the slow one at once and at 1 s and 2 s, in ticks of the fast one.
    expect(fast).toHaveLength(21);
    expect(slow.map((ms) => Math.round(ms! / 100) * 100)).toStrictEqual([0, 1000, 2000]);
    expect(timers.fired).toBe(20);
  });

  it('stops while any reason holds it, tells its subscribers once, and goes on from where it stood', () => {
    const timers = manualTimers(0);
    const clock = createAmbientClock(timers);
    const seen: (number | null)[] = [];
    clock.subscribe(100, (ms) => seen.push(ms));
    timers.advance(250);
    clock.hold('focus', true);
    clock.hold('game', true);
    expect(seen.slice(-1)).toStrictEqual([null]);
    expect(timers.armed()).toBe(0);
    timers.advance(10_000);
    clock.hold('focus', false);
    expect(clock.running()).toBe(false);
    expect(seen.filter((ms) => ms === null)).toHaveLength(1);
    clock.hold('game', false);
    expect(clock.running()).toBe(true);
    // It goes on at its next tick, as if the time it stood had not passed.
    expect(seen.at(-1)).toBe(null);
    timers.advance(50);
    expect(seen.at(-1)).toBe(300);
  });

  it('gives no frame to a subscriber that arrives while it is held, until it runs again', () => {
    const timers = manualTimers(0);
    const clock = createAmbientClock(timers);
    clock.hold('focus', true);
    const seen: (number | null)[] = [];
    const off = clock.subscribe(100, (ms) => seen.push(ms));
    timers.advance(1000);
    expect(seen).toStrictEqual([]);
    clock.hold('focus', false);
    timers.advance(100);
    expect(seen).toStrictEqual([0, 100]);
    off();
    timers.advance(1000);
    expect(seen).toStrictEqual([0, 100]);
    expect(timers.armed()).toBe(0);
  });
});

describe('the aurora', () => {
  it('drifts each blob out to its offset and back over its own cycle, easing at both ends', () => {
    for (const [n, ms, x, y] of [
      [0, 0, 0, 0],
      [0, 13_000, 40, -30],
      [1, 17_000, 10, -12],
      [2, 21_000, -20, 6],
      [2, 42_000, 0, 0],
    ]) {
      expect(auroraDrift(n, ms).x, `${n} at ${ms}`).toBeCloseTo(x, 9);
      expect(auroraDrift(n, ms).y, `${n} at ${ms}`).toBeCloseTo(y, 9);
    }
    expect(auroraDrift(0, 26_000 + 5_000)).toStrictEqual(auroraDrift(0, 5_000));
    expect(auroraDrift(0, 5_000).x).toBeCloseTo(auroraDrift(0, 21_000).x, 9);
    // Slow at the turns, fastest halfway: a step of the clock near a turn moves it by under a pixel, halfway by about 5.
    expect(auroraDrift(0, AURORA_PERIOD_MS).x).toBeLessThan(1);
    const mid = auroraDrift(0, 6_500 + AURORA_PERIOD_MS).x - auroraDrift(0, 6_500).x;
    expect(mid).toBeGreaterThan(3);
    expect(mid).toBeLessThan(6);
  });

  it('paints a blob as its blurred fade: lower at the centre, fading on past 70 %, never rising', () => {
    const css = auroraBlob('#9B59B6', 900, 700);
    expect(auroraBlob('#9B59B6', 900, 700)).toBe(css);
    expect(css.startsWith('radial-gradient(closest-side, ')).toBe(true);
    expect(css.endsWith(', transparent)')).toBe(true);
    const stops = [...css.matchAll(/#9B59B6([0-9a-f]{2}) ([\d.]+)%/g)].map((m) => ({ alpha: parseInt(m[1], 16), at: Number(m[2]) }));
    expect(stops).toHaveLength(25);
    expect(stops[0].at).toBe(0);
    expect(stops[0].alpha).toBeLessThan(0x55);
    expect(stops[0].alpha).toBeGreaterThan(0x44);
    for (let i = 1; i < stops.length; i++) expect(stops[i].alpha).toBeLessThanOrEqual(stops[i - 1].alpha);
    const at70 = stops.find((s) => s.at >= 70)!;
    expect(at70.alpha).toBeGreaterThan(0);
    expect(stops.at(-1)!.alpha).toBe(0);
  });
});

describe('the live dots', () => {
  it('grow their halo from the dot to twice its size while it fades, then keep it out of sight', () => {
    expect(ping(0)).toStrictEqual({ scale: 1, opacity: 0.7 });
    expect(ping(1440)).toStrictEqual({ scale: 2, opacity: 0 });
    expect(ping(1700)).toStrictEqual({ scale: 2, opacity: 0 });
    expect(ping(1800)).toStrictEqual(ping(0));
    let before = ping(0);
    for (let ms = PING_PERIOD_MS; ms < 1440; ms += PING_PERIOD_MS) {
      const now = ping(ms);
      expect(now.scale).toBeGreaterThan(before.scale);
      expect(now.opacity).toBeLessThan(before.opacity);
      before = now;
    }
  });

  it('pulse the mark of a background update from full light to 0.35 and back every 1.4 s', () => {
    expect(pulse(0)).toBe(1);
    expect(pulse(700)).toBeCloseTo(0.35, 9);
    expect(pulse(1400)).toBe(1);
    expect(pulse(350)).toBeCloseTo(pulse(1050), 9);
  });

  function fakeDot() {
    const props = new Map<string, string>();
    let writes = 0;
    const style = {
      setProperty: (name: string, value: string) => {
        writes++;
        props.set(name, value);
      },
      removeProperty: (name: string) => {
        writes++;
        props.delete(name);
      },
    };
    return { el: { style } as unknown as HTMLElement, props, writes: () => writes };
  }

  it('set the halo on every dot shown while the clock runs, write nothing in its still fifth, and hide it when the clock stops', () => {
    const timers = manualTimers(0);
    const clock = createAmbientClock(timers);
    const dots = createLiveDots(clock);
    const a = fakeDot();
    const b = fakeDot();
    const dropA = dots.add(a.el);
    expect(a.props.get('--ping-scale')).toBe('1.000');
    expect(a.props.get('--ping-opacity')).toBe('0.700');
    timers.advance(1000);
    dots.add(b.el);
    expect(b.props).toStrictEqual(a.props);

    timers.advance(500); // 1.5 s: in the still part of the cycle
    const written = a.writes();
    timers.advance(200);
    expect(a.writes()).toBe(written);
    expect(a.props.get('--ping-opacity')).toBe('0.000');

    clock.hold('focus', true);
    expect(a.props.size).toBe(0);
    expect(b.props.size).toBe(0);
    clock.hold('focus', false);
    timers.advance(PING_PERIOD_MS);
    expect(a.props.size).toBe(2);

    dropA();
    timers.advance(300);
    expect(a.props.size).toBe(2);
  });

  it('leave the clock without a timer once the last dot is gone', () => {
    const timers = manualTimers();
    const clock = createAmbientClock(timers);
    const dots = createLiveDots(clock);
    const drop = dots.add(fakeDot().el);
    expect(timers.armed()).toBe(1);
    drop();
    expect(timers.armed()).toBe(0);
  });
});

describe('what stops the clock', () => {
  function fakeWindow({ focused = true, hidden = false, reduced = false } = {}) {
    const doc = Object.assign(new EventTarget(), {
      visibilityState: hidden ? 'hidden' : 'visible',
      activeElement: null as { tagName: string } | null,
      hasFocus: () => focused,
    });
    const media = Object.assign(new EventTarget(), { matches: reduced });
    const win = Object.assign(new EventTarget(), { document: doc, matchMedia: () => media });
    return { win: win as unknown as Window, doc, media };
  }

  it('runs only while the window has the focus, is shown, and no reduced motion is asked for', () => {
    const clock = createAmbientClock(manualTimers());
    const { win, doc, media } = fakeWindow({ focused: false });
    const stop = watchAttention(clock, win);
    expect(clock.running()).toBe(false);
    win.dispatchEvent(new Event('focus'));
    expect(clock.running()).toBe(true);

    win.dispatchEvent(new Event('blur'));
    expect(clock.running()).toBe(false);
    // Focus gone into a frame of the page (the trailer's player) is still the page's.
    win.dispatchEvent(new Event('focus'));
    doc.activeElement = { tagName: 'IFRAME' };
    win.dispatchEvent(new Event('blur'));
    expect(clock.running()).toBe(true);
    doc.activeElement = null;

    doc.visibilityState = 'hidden';
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(clock.running()).toBe(false);
    doc.visibilityState = 'visible';
    doc.dispatchEvent(new Event('visibilitychange'));
    expect(clock.running()).toBe(true);

    media.matches = true;
    media.dispatchEvent(new Event('change'));
    expect(clock.running()).toBe(false);
    media.matches = false;
    media.dispatchEvent(new Event('change'));
    expect(clock.running()).toBe(true);

    stop();
    win.dispatchEvent(new Event('blur'));
    expect(clock.running()).toBe(true);
  });

  it('stops in the main window while it is hidden to the tray or a game of the launcher runs', () => {
    const clock = createAmbientClock(manualTimers());
    const store = createLauncherStore();
    let visible = true;
    const listeners = new Set<(v: boolean) => void>();
    const shown = {
      visible: () => visible,
      subscribe: (l: (v: boolean) => void) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    };
    const setShown = (v: boolean) => {
      visible = v;
      for (const l of listeners) l(v);
    };
    const stop = watchLauncher(clock, store, shown);
    expect(clock.running()).toBe(true);
    setShown(false);
    expect(clock.running()).toBe(false);
    setShown(true);
    expect(clock.running()).toBe(true);

    for (const [state, runs] of [
      ['installing', true],
      ['running', false],
      ['stopped', true],
    ] as const) {
      store.getState().applyGameState({ modeId: 'survie', state, background: false });
      expect(clock.running(), state).toBe(runs);
    }
    stop();
  });
});
