// The launcher's update banner, at the bottom right of the main window: it
// announces a newer version, counts down to the automatic install, shows the
// download and restarts into the new version (see update/controller.ts).

import { motion } from 'motion/react';
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { Process, Updater } from '../bridge';
import { isBusyState, useLauncher } from '../shared/store';
import { COUNTDOWN_SECONDS, UpdateBannerController } from './update/controller';
import type { UpdateBannerState, UpdaterPort } from './update/controller';

const shellUpdater: UpdaterPort = {
  check: Updater.check,
  downloadAndInstall: Updater.downloadAndInstall,
  restart: Process.restart,
};

// It slides in from 16 px lower with a fade, and leaves the same way.
const BANNER_SPRING = { type: 'spring', stiffness: 340, damping: 30 } as const;

function CloseIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2.2"
      strokeLinecap="round" aria-hidden="true">
      <path d="M18 6 6 18M6 6l12 12" />
    </svg>
  );
}

export function secondLine(s: UpdateBannerState): { text: string; error: boolean } | null {
  if (s.phase === 'downloading') return { text: `Téléchargement · ${s.percent} %`, error: false };
  if (s.phase === 'error') return { text: s.error ?? 'La mise à jour a échoué.', error: true };
  if (s.paused) return { text: "En pause pendant l'installation en cours", error: false };
  return null;
}

export function UpdateBanner({ port = shellUpdater }: { port?: UpdaterPort }) {
  const controller = useMemo(() => new UpdateBannerController(port), [port]);
  const s = useSyncExternalStore(controller.subscribe, controller.getState);
  // A foreground install, update or verification pauses the countdown.
  const busy = useLauncher((st) => isBusyState(st.game?.state));

  useEffect(() => controller.start(), [controller]);
  useEffect(() => controller.setPaused(busy), [controller, busy]);
  useEffect(() => {
    const onFocus = () => void controller.check();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [controller]);

  const shown = s.phase !== 'idle' && s.update !== null;
  const line = secondLine(s);
  const actionable = s.phase === 'available' || s.phase === 'error';
  return (
    <motion.div
      role="status"
      aria-hidden={!shown}
      data-update-phase={s.phase}
      className="fixed right-5 bottom-5 z-40 w-max max-w-[440px] min-w-[300px] overflow-hidden rounded-[14px] border border-[rgba(255,251,235,0.10)] bg-[rgba(18,10,16,0.92)] shadow-[0_24px_60px_#00000099] backdrop-blur-[16px]"
      style={{ pointerEvents: shown ? 'auto' : 'none' }}
      initial={false}
      animate={shown ? { y: 0, opacity: 1 } : { y: 16, opacity: 0 }}
      transition={BANNER_SPRING}
    >
      {s.update && (
        <div className="flex items-center gap-3 px-4 py-3">
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm font-semibold text-ink">
              {s.phase === 'ready' ? 'Redémarrage…' : `Mise à jour ${s.update.version}`}
            </div>
            {line && (
              <div className={`mt-0.5 text-xs ${line.error ? 'line-clamp-2 text-[#ffb4ad]' : 'truncate text-ink-3'}`} title={line.error ? line.text : undefined}>
                {line.text}
              </div>
            )}
          </div>
          {actionable && (
            <>
              <button
                type="button"
                onClick={() => void controller.install()}
                className="shrink-0 rounded-lg bg-accent px-3 py-1.5 text-xs font-semibold text-accent-ink hover:brightness-110"
              >
                {s.phase === 'error' ? 'Réessayer' : `Mettre à jour (${s.countdown} s)`}
              </button>
              <button
                type="button"
                onClick={() => controller.dismiss()}
                aria-label="Fermer et annuler la mise à jour automatique"
                title="Fermer et annuler la mise à jour automatique"
                className="shrink-0 rounded-md p-1 text-ink-3 hover:bg-glass-hi hover:text-ink"
              >
                <CloseIcon />
              </button>
            </>
          )}
        </div>
      )}
      {s.phase === 'available' && (
        <div
          data-countdown-bar
          className="absolute bottom-0 left-0 h-[1.5px] bg-brand-gold opacity-55"
          style={{
            width: `${(s.countdown / COUNTDOWN_SECONDS) * 100}%`,
            transition: s.paused ? 'none' : 'width 1s linear',
          }}
        />
      )}
    </motion.div>
  );
}
