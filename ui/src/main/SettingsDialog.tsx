import { Trash2, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import { normalizeError } from '../bridge/errors';
import type { Settings } from '../bridge/types';
import { IconButton } from '../shared/Button';
import { formatMemory } from '../shared/format';
import { useMemoryBudget } from '../shared/memory';
import { MemorySlider } from '../shared/MemorySlider';
import { ConfirmDialog, Modal } from '../shared/Modal';
import { SwitchTrack } from '../shared/Switch';
import { launcherStore } from '../shared/store';

export const SAVE_DELAY_MS = 250;

function save(settings: Settings) {
  LauncherApi.setSettings(settings).then(
    (stored) => launcherStore.getState().setSettings(stored),
    (err) => console.error('set_settings failed', normalizeError(err)),
  );
}

function Switch({ label, hint, on, onToggle }: { label: string; hint: string; on: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="switch" aria-checked={on} className="flex w-full items-center gap-4 rounded-xl px-4 py-3 text-left hover:bg-glass-hi" onClick={onToggle}>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="font-semibold">{label}</span>
        <span className="text-[13px] text-ink-3">{hint}</span>
      </span>
      <SwitchTrack on={on} />
    </button>
  );
}

type Purge = 'closed' | 'confirm' | 'running';

function purgeError(err: unknown): string {
  const { code } = normalizeError(err);
  return code === 'already_running' || code === 'busy'
    ? 'Arrête la partie ou l\'installation en cours, puis réessaie.'
    : "Tout n'a pas pu être supprimé. Réessaie après avoir redémarré l'ordinateur.";
}

export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const titleId = useId();
  const budget = useMemoryBudget();
  const [work, setWork] = useState<Settings>(() => launcherStore.getState().settings);
  const pending = useRef<Settings | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [version, setVersion] = useState('');
  const [purge, setPurge] = useState<Purge>('closed');
  const [purgeFailure, setPurgeFailure] = useState<string | null>(null);

  useEffect(() => {
    LauncherApi.getLauncherVersion().then(setVersion, () => undefined);
  }, []);

  // A fresh working copy at every opening.
  useEffect(() => {
    if (open) setWork(launcherStore.getState().settings);
  }, [open]);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const change = (next: Settings) => {
    setWork(next);
    cancelTimer();
    if (JSON.stringify(next) === JSON.stringify(launcherStore.getState().settings)) {
      pending.current = null;
      return;
    }
    pending.current = next;
    timer.current = setTimeout(() => {
      timer.current = null;
      const s = pending.current;
      pending.current = null;
      if (s) save(s);
    }, SAVE_DELAY_MS);
  };

  const close = () => {
    cancelTimer();
    const s = pending.current;
    pending.current = null;
    if (s) save(s);
    onClose();
  };

  const runPurge = () => {
    setPurge('running');
    setPurgeFailure(null);
    // On success the backend ends the process; nothing more to do here.
    LauncherApi.purgeData().catch((err) => {
      setPurge('confirm');
      setPurgeFailure(purgeError(err));
    });
  };

  const shown = Math.min(work.maxMemoryMb, budget.maxMb);
  const detected = budget.totalMb > 0 ? `${formatMemory(Math.round(budget.totalMb / 512) * 512)} détectés sur cet ordinateur. ` : '';
  return (
    <>
      <Modal open={open} onClose={close} width={420} labelledBy={titleId}>
        <div className="mb-4 flex items-center justify-between">
          <h2 id={titleId} className="display m-0 text-2xl font-bold">
            Paramètres
          </h2>
          <IconButton label="Fermer" onClick={close}>
            <X size={18} aria-hidden />
          </IconButton>
        </div>
        <div className="-mx-4 flex flex-col gap-3 overflow-y-auto">
          <div className="rounded-2xl border border-line">
            <Switch
              label="Mémoire automatique"
              hint={`${detected}Chaque mode reçoit ce qu'il lui faut, jusqu'à ${formatMemory(budget.maxMb)}.`}
              on={work.memoryAuto}
              onToggle={() => change({ ...work, memoryAuto: !work.memoryAuto, maxMemoryMb: Math.min(work.maxMemoryMb, budget.maxMb) })}
            />
            {!work.memoryAuto && (
              <div className="px-4 pb-4">
                <MemorySlider label="Mémoire allouée au jeu" value={shown} budget={budget} onChange={(mb) => change({ ...work, maxMemoryMb: mb })} />
              </div>
            )}
          </div>
          <div className="rounded-2xl border border-line">
            <Switch
              label="Ouvrir à l'ouverture de session"
              hint="Démarre réduit dans la zone de notification."
              on={work.launchAtLogin}
              onToggle={() => change({ ...work, launchAtLogin: !work.launchAtLogin })}
            />
            <Switch
              label="Garder ouvert dans la zone de notification"
              hint="Fermer la fenêtre ne quitte pas le launcher."
              on={work.closeToTray}
              onToggle={() => change({ ...work, closeToTray: !work.closeToTray })}
            />
          </div>
          <div className="rounded-2xl border border-line">
            <Switch
              label="Afficher mon activité sur Discord"
              hint="Ton profil Discord montre le mode auquel tu joues."
              on={work.discordPresence}
              onToggle={() => change({ ...work, discordPresence: !work.discordPresence })}
            />
          </div>
        </div>
        <div className="mt-5 flex items-center justify-between text-xs text-ink-3">
          <button
            type="button"
            className="flex items-center gap-1.5 hover:text-[#ffb4ad]"
            onClick={() => {
              setPurgeFailure(null);
              setPurge('confirm');
            }}
          >
            <Trash2 size={14} aria-hidden />
            Supprimer toutes mes données
          </button>
          <span>{`Corvath ${version}`}</span>
        </div>
      </Modal>
      <ConfirmDialog
        open={purge !== 'closed'}
        stacked
        title="Supprimer toutes tes données ?"
        confirmLabel="Tout supprimer"
        busy={purge === 'running'}
        onConfirm={runPurge}
        onCancel={() => {
          setPurge('closed');
          setPurgeFailure(null);
        }}
        text="Tes comptes, tes réglages, les mondes solo, les mods, les captures d'écran, Java et les fichiers du jeu seront effacés de cet ordinateur. Ta progression sur les serveurs n'est pas touchée. Le launcher se fermera ensuite."
      >
        {purgeFailure && (
          <p role="alert" className="mt-4 text-sm" style={{ color: '#ffb4ad' }}>
            {purgeFailure}
          </p>
        )}
      </ConfirmDialog>
    </>
  );
}
