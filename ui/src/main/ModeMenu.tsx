// The gear beside the play button: the actions on an installed mode, and the
// dialogs they open (import, customise, uninstall).

import { AnimatePresence, motion } from 'motion/react';
import { FolderInput, ShieldCheck, SlidersHorizontal, Settings2, SquareTerminal, Trash2, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import { describeError } from '../bridge/errors';
import type { GameMode } from '../bridge/types';
import { Button, IconButton } from '../shared/Button';
import { formatMemory } from '../shared/format';
import { useEscapeLayer, useOutsidePress } from '../shared/layers';
import { effectiveMemoryMb, recommendedMemoryMb, useMemoryBudget } from '../shared/memory';
import { MemorySlider } from '../shared/MemorySlider';
import { ConfirmDialog, Modal } from '../shared/Modal';
import { activeGameOf, launcherStore, reportJobError, useLauncher } from '../shared/store';
import { ImportDialog } from './imports/ImportDialog';
import { SAVE_DELAY_MS } from './SettingsDialog';

type Dialog = 'none' | 'import' | 'customize' | 'confirmUninstall';

function saveModeMemory(modeId: string, value: number | null): void {
  const settings = launcherStore.getState().settings;
  const next = { ...settings, perMode: { ...settings.perMode, [modeId]: { maxMemoryMb: value } } };
  LauncherApi.setSettings(next).then(
    (stored) => launcherStore.getState().setSettings(stored),
    (err) => console.error('set_settings failed', err),
  );
}

export function CustomizeDialog({ open, mode, onClose }: { open: boolean; mode: GameMode; onClose: () => void }) {
  const titleId = useId();
  const budget = useMemoryBudget();
  const settings = useLauncher((s) => s.settings);
  const saved = settings.perMode[mode.id]?.maxMemoryMb ?? null;
  const [value, setValue] = useState(() => effectiveMemoryMb(settings, mode, budget));
  const [override, setOverride] = useState<number | null>(saved);
  const pending = useRef<{ value: number | null } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!open) return;
    const s = launcherStore.getState().settings;
    setValue(effectiveMemoryMb(s, mode, budget));
    setOverride(s.perMode[mode.id]?.maxMemoryMb ?? null);
  }, [open, mode.id, budget]);

  const flush = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const p = pending.current;
    pending.current = null;
    if (p) saveModeMemory(mode.id, p.value);
  };

  // A change waits 250 ms of calm before it is saved; going back to the saved value cancels it.
  useEffect(() => {
    if (!open) return;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (override === saved) {
      pending.current = null;
      return;
    }
    pending.current = { value: override };
    timer.current = setTimeout(flush, SAVE_DELAY_MS);
    // Only a change of the override starts the timer; the next change replaces it, closing flushes it.
  }, [override]);

  const close = () => {
    flush();
    onClose();
  };

  const word = settings.memoryAuto ? 'automatique' : 'global';
  const global = settings.memoryAuto ? recommendedMemoryMb(mode, budget) : Math.min(settings.maxMemoryMb, budget.maxMb);
  const shown = Math.min(value, budget.maxMb);
  return (
    <Modal open={open} onClose={close} width={520} labelledBy={titleId}>
      <div className="mb-1 flex items-center justify-between">
        <h2 id={titleId} className="display m-0 text-2xl font-bold">{`Personnaliser ${mode.name}`}</h2>
        <IconButton label="Fermer" onClick={close}>
          <X size={18} aria-hidden />
        </IconButton>
      </div>
      <p className="mb-5 text-sm text-ink-3">Ces réglages ne valent que pour ce mode.</p>
      <MemorySlider
        label="Mémoire allouée"
        value={shown}
        budget={budget}
        valueStyle={{ color: override !== null ? 'var(--brand-gold)' : 'var(--ink-3)' }}
        onChange={(mb) => {
          setValue(mb);
          setOverride(mb);
        }}
      />
      <p className="mt-3 text-sm text-ink-3">
        {override === null ? `Ce mode suit le réglage ${word}, ${formatMemory(global)}.` : `Le réglage ${word} donnerait ${formatMemory(global)}.`}
      </p>
      {override !== null && (
        <Button
          size="sm"
          className="mt-3"
          onClick={() => {
            setOverride(null);
            setValue(global);
          }}
        >
          {`Revenir au réglage ${word}`}
        </Button>
      )}
    </Modal>
  );
}

export function ModeMenu({ mode }: { mode: GameMode }) {
  const status = useLauncher((s) => s.installStatus[mode.id]);
  const active = useLauncher((s) => activeGameOf(s, mode.id) !== null);
  const [menu, setMenu] = useState(false);
  const [dialog, setDialog] = useState<Dialog>('none');
  const [uninstalling, setUninstalling] = useState(false);
  const [uninstallError, setUninstallError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const closeMenu = () => setMenu(false);
  useEscapeLayer(menu, closeMenu);
  useOutsidePress(menu, root, closeMenu);

  if (!active && (!status || status.state === 'notInstalled')) return null;

  const choose = (action: () => void) => {
    setMenu(false);
    action();
  };
  const uninstall = async () => {
    setUninstalling(true);
    setUninstallError(null);
    try {
      await LauncherApi.uninstall(mode.id);
      launcherStore.getState().setInstallStatus(mode.id, await LauncherApi.getInstallStatus(mode.id));
      setDialog('none');
    } catch (err) {
      setUninstallError(describeError(err).title);
    } finally {
      setUninstalling(false);
    }
  };
  const label = `Réglages de ${mode.name}`;
  return (
    <div ref={root} className="relative">
      <Button aria-label={label} title={label} active={menu} aria-expanded={menu} className="!h-[62px] !w-[62px] !rounded-[18px] !p-0" onClick={() => setMenu(!menu)}>
        <Settings2 size={22} aria-hidden />
      </Button>
      <AnimatePresence>
        {menu && (
          <motion.div
            role="menu"
            aria-label={`Actions pour ${mode.name}`}
            className="glass absolute bottom-[72px] left-0 z-40 w-64 rounded-2xl p-2"
            style={{ background: 'var(--glass-strong)' }}
            initial={{ opacity: 0, y: 6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: 6 }}
          >
            <button type="button" role="menuitem" className="menu-item" onClick={() => choose(() => LauncherApi.openConsole().catch((err) => console.error('open_console failed', err)))}>
              <SquareTerminal size={18} aria-hidden />
              Console
            </button>
            <button type="button" role="menuitem" className="menu-item" onClick={() => choose(() => setDialog('import'))}>
              <FolderInput size={18} aria-hidden />
              Importer
            </button>
            <button type="button" role="menuitem" className="menu-item" onClick={() => choose(() => setDialog('customize'))}>
              <SlidersHorizontal size={18} aria-hidden />
              Personnalisation
            </button>
            {!active && (
              <>
                <button
                  type="button"
                  role="menuitem"
                  className="menu-item"
                  onClick={() => choose(() => LauncherApi.repair(mode.id).catch((err) => reportJobError(launcherStore, mode.id, err)))}
                >
                  <ShieldCheck size={18} aria-hidden />
                  Vérifier les fichiers
                </button>
                <div className="menu-sep" role="separator" />
                <button
                  type="button"
                  role="menuitem"
                  className="menu-item danger"
                  onClick={() =>
                    choose(() => {
                      setUninstallError(null);
                      setDialog('confirmUninstall');
                    })
                  }
                >
                  <Trash2 size={18} aria-hidden />
                  Désinstaller
                </button>
              </>
            )}
          </motion.div>
        )}
      </AnimatePresence>
      <ImportDialog open={dialog === 'import'} mode={mode} onClose={() => setDialog('none')} />
      <CustomizeDialog open={dialog === 'customize'} mode={mode} onClose={() => setDialog('none')} />
      <ConfirmDialog
        open={dialog === 'confirmUninstall'}
        title={`Désinstaller ${mode.name} ?`}
        confirmLabel="Oui, désinstaller"
        busy={uninstalling}
        onConfirm={() => void uninstall()}
        onCancel={() => {
          setDialog('none');
          setUninstallError(null);
        }}
        text={`Les réglages, sauvegardes, captures d'écran et resource packs de ${mode.name} seront supprimés. Java et les fichiers du jeu sont partagés avec les autres modes : ils restent, et réinstaller sera rapide.`}
      >
        {uninstallError && (
          <p role="alert" className="mt-4 text-sm" style={{ color: '#ffb4ad' }}>
            {uninstallError}
          </p>
        )}
      </ConfirmDialog>
    </div>
  );
}
