// What the update banner does, apart from how it looks: when it checks the
// feed, the countdown before the automatic install, the pause while a game job
// is busy, the install with its progress, and the dismissal of a version.

import type { DownloadEvent, UpdateDescriptor } from '../../bridge';
import { isCommandError } from '../../bridge';

export type UpdatePhase = 'idle' | 'available' | 'downloading' | 'ready' | 'error';

export interface UpdateBannerState {
  update: UpdateDescriptor | null;
  phase: UpdatePhase;
  percent: number;
  error: string | null;
  /** The version the player dismissed; forgotten when the page reloads. */
  dismissedVersion: string | null;
  countdown: number;
  paused: boolean;
}

/** The shell operations the banner drives. */
export interface UpdaterPort {
  check(): Promise<UpdateDescriptor | null>;
  downloadAndInstall(update: UpdateDescriptor, onEvent: (e: DownloadEvent) => void): Promise<void>;
  restart(): Promise<unknown>;
}

export const COUNTDOWN_SECONDS = 60;
export const CHECK_INTERVAL_MS = 15 * 60 * 1000;

const INITIAL: UpdateBannerState = Object.freeze({
  update: null,
  phase: 'idle',
  percent: 0,
  error: null,
  dismissedVersion: null,
  countdown: COUNTDOWN_SECONDS,
  paused: false,
});

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (isCommandError(err)) return String(err.message);
  if (err instanceof Error) return err.message;
  return String(err);
}

export class UpdateBannerController {
  #state: UpdateBannerState = INITIAL;
  #listeners = new Set<() => void>();
  #tick: ReturnType<typeof setTimeout> | null = null;
  #port: UpdaterPort;

  constructor(port: UpdaterPort) {
    this.#port = port;
  }

  getState = (): UpdateBannerState => this.#state;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  /** Checks now and every 15 minutes until the returned function is called. */
  start(): () => void {
    void this.check();
    const timer = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      this.#stopTicking();
    };
  }

  /** Asks the updater, unless the banner is already busy with a version. */
  async check(): Promise<void> {
    if (this.#state.phase !== 'idle') return;
    let update: UpdateDescriptor | null;
    try {
      update = await this.#port.check();
    } catch (err) {
      console.warn('update check failed', err);
      return;
    }
    const s = this.#state;
    if (!update || update.version === s.dismissedVersion || s.phase !== 'idle') return;
    this.#set({ update, phase: 'available', countdown: COUNTDOWN_SECONDS });
  }

  /** While a game job installs, updates or verifies, the countdown holds its value. */
  setPaused(paused: boolean): void {
    if (paused === this.#state.paused) return;
    this.#set({ paused });
  }

  /** The button, or the countdown at zero: download, install, restart. */
  async install(): Promise<void> {
    const { update, phase } = this.#state;
    if (!update || (phase !== 'available' && phase !== 'error')) return;
    this.#set({ phase: 'downloading', error: null, percent: 0 });
    let received = 0;
    let total = 0;
    const onEvent = (e: DownloadEvent) => {
      if (e.event === 'Started') {
        total = e.data.contentLength ?? 0;
      } else if (e.event === 'Progress') {
        received += e.data.chunkLength;
        if (total > 0) this.#set({ percent: Math.min(100, Math.round((received / total) * 100)) });
      } else {
        this.#set({ percent: 100 });
      }
    };
    try {
      await this.#port.downloadAndInstall(update, onEvent);
    } catch (err) {
      this.#set({ phase: 'error', error: errorText(err) });
      return;
    }
    this.#set({ phase: 'ready' });
    try {
      await this.#port.restart();
    } catch (err) {
      // The new version is in place; the banner stays on "Redémarrage…".
      console.warn('restart failed', err);
    }
  }

  /** The close button: this version is not announced again on this page. */
  dismiss(): void {
    const { update, phase } = this.#state;
    if (!update || (phase !== 'available' && phase !== 'error')) return;
    this.#set({ dismissedVersion: update.version, phase: 'idle' });
  }

  #set(patch: Partial<UpdateBannerState>): void {
    let next = { ...this.#state, ...patch };
    if (next.phase !== 'available') next = { ...next, countdown: COUNTDOWN_SECONDS };
    this.#state = next;
    this.#schedule();
    for (const listener of [...this.#listeners]) listener();
  }

  // One pending tick while the countdown runs and is not paused; a pause
  // drops it, so the tick after a resume comes a full second later.
  #schedule(): void {
    const { phase, paused } = this.#state;
    const running = phase === 'available' && !paused;
    if (!running) {
      this.#stopTicking();
      return;
    }
    if (this.#tick !== null) return;
    this.#tick = setTimeout(() => {
      this.#tick = null;
      const s = this.#state;
      if (s.phase !== 'available' || s.paused) return;
      const countdown = Math.max(0, s.countdown - 1);
      this.#set({ countdown });
      if (countdown === 0) void this.install();
    }, 1000);
  }

  #stopTicking(): void {
    if (this.#tick !== null) clearTimeout(this.#tick);
    this.#tick = null;
  }
}
