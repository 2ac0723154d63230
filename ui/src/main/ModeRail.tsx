import { motion, Reorder } from 'motion/react';
import { Circle, GripVertical, Wrench } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { LauncherApi } from '../bridge/api';
import { resolveModeArt } from '../bridge/art';
import type { GameMode } from '../bridge/types';
import { PING_PERIOD_MS, ambientClock, pulse } from '../shared/ambient';
import { AnimatedNumber } from '../shared/AnimatedNumber';
import { LiveDot } from '../shared/LiveDot';
import { launcherStore, useLauncher } from '../shared/store';

function persistOrder() {
  const order = launcherStore.getState().modes.map((m) => m.id);
  LauncherApi.setModeOrder(order).catch((err) => console.error('set_mode_order failed', err));
}

/** Alt+Up / Alt+Down move a mode one place; past either end nothing happens. */
export function moveMode(ids: string[], id: string, delta: -1 | 1): string[] | null {
  const from = ids.indexOf(id);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= ids.length) return null;
  const next = [...ids];
  [next[from], next[to]] = [next[to], next[from]];
  return next;
}

function RowStatus({ mode }: { mode: GameMode }) {
  const state = useLauncher((s) => s.serverState[mode.id]);
  const count = useLauncher((s) => s.players[mode.id]);
  if (!mode.available) return <span className="text-ink-3">Pas encore ouvert</span>;
  if (state === 'maintenance')
    return (
      <span className="flex items-center gap-1.5" style={{ color: 'var(--brand-amber)' }}>
        <Wrench size={13} aria-hidden />
        En maintenance
      </span>
    );
  if (state === 'offline')
    return (
      <span className="flex items-center gap-1.5 text-ink-3">
        <Circle size={9} aria-hidden />
        Hors ligne
      </span>
    );
  if (count !== undefined)
    return (
      <span className="flex items-center gap-1.5" style={{ color: 'var(--live)' }}>
        <LiveDot />
        <AnimatedNumber value={count} />
        connectés
      </span>
    );
  return <span className="text-ink-3">Hors ligne</span>;
}

/** The mark of a background update: a dot in the accent whose light comes and goes on the page's slow clock. */
function UpdatePulse({ mode }: { mode: GameMode }) {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(
    () =>
      ambientClock.subscribe(PING_PERIOD_MS, (ms) => {
        if (ref.current) ref.current.style.opacity = ms === null ? '' : pulse(ms).toFixed(3);
      }),
    [],
  );
  return (
    <span
      ref={ref}
      role="status"
      aria-label={`Mise à jour de ${mode.name} en cours`}
      title="Mise à jour en cours"
      className="h-2 w-2 flex-none rounded-full will-change-[opacity]"
      style={{ background: mode.accent }}
    />
  );
}

function RowMarker({ mode }: { mode: GameMode }) {
  const updating = useLauncher((s) => s.backgroundUpdate?.modeId === mode.id);
  const retry = useLauncher((s) => s.installStatus[mode.id]?.state === 'updateAvailable' && !!s.lastUpdate[mode.id]?.error);
  if (updating) return <UpdatePulse mode={mode} />;
  if (retry) return <span title="Mise à jour à relancer" className="h-2 w-2 flex-none rounded-full" style={{ background: 'var(--brand-gold)' }} />;
  return null;
}

function RailRow({ mode, index, intro, selected }: { mode: GameMode; index: number; intro: boolean; selected: boolean }) {
  const art = resolveModeArt(mode);
  const [dragging, setDragging] = useState(false);
  const onKeyDown = (e: KeyboardEvent) => {
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    e.preventDefault();
    const ids = launcherStore.getState().modes.map((m) => m.id);
    const next = moveMode(ids, mode.id, e.key === 'ArrowUp' ? -1 : 1);
    if (!next) return;
    launcherStore.getState().reorderModes(next);
    persistOrder();
  };
  return (
    <Reorder.Item
      value={mode.id}
      as="li"
      className="group relative list-none"
      onDragStart={() => setDragging(true)}
      onDragEnd={() => {
        setDragging(false);
        persistOrder();
      }}
      whileDrag={{ scale: 1.03, zIndex: 10, boxShadow: '0 18px 40px #000000a0' }}
      style={{ cursor: dragging ? 'grabbing' : undefined, position: 'relative' }}
      initial={intro ? { x: -18, opacity: 0 } : false}
      animate={{ x: 0, opacity: 1 }}
      transition={{ delay: intro ? 0.7 + index * 0.07 : 0 }}
    >
      <button
        type="button"
        data-mode-id={mode.id}
        aria-current={selected ? 'true' : undefined}
        className={`flex w-full items-center gap-3 rounded-2xl p-2 pr-3 text-left transition-[background,transform] hover:translate-x-[3px] ${selected ? 'bg-[#fffbeb14]' : 'hover:bg-[#fffbeb0a]'}`}
        onClick={() => launcherStore.getState().selectMode(mode.id)}
        onKeyDown={onKeyDown}
      >
        {selected && (
          <motion.span
            layoutId="rail-selection"
            className="absolute left-0 top-3 bottom-3 w-[3px] rounded-full"
            style={{ background: mode.accent, boxShadow: `0 0 12px ${mode.accent}` }}
          />
        )}
        <span
          className="flex h-[68px] w-[68px] flex-none items-center justify-center rounded-2xl"
          style={{
            background: `linear-gradient(160deg, ${mode.accent}55, ${mode.accent}14)`,
            filter: mode.available ? undefined : 'grayscale(0.45) brightness(0.72)',
            opacity: mode.available ? 1 : 0.75,
          }}
        >
          {art.icon && <img src={art.icon} alt="" className="max-h-12 max-w-12" draggable={false} onError={(e) => (e.currentTarget.style.visibility = 'hidden')} />}
        </span>
        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="flex items-center gap-2" style={{ opacity: mode.available ? 1 : 0.7 }}>
            <span className="display truncate text-[17px] font-bold">{mode.name}</span>
            {art.badge && (
              <span className="flex-none rounded-full px-2 text-[10px] font-bold uppercase" style={{ background: mode.accent, color: 'var(--accent-ink)' }}>
                {art.badge}
              </span>
            )}
          </span>
          <span className="text-[13px]">
            <RowStatus mode={mode} />
          </span>
        </span>
        <RowMarker mode={mode} />
        <GripVertical size={16} className="flex-none text-ink-3 opacity-0 group-hover:opacity-100" aria-hidden />
      </button>
    </Reorder.Item>
  );
}

export function ModeRail({ intro }: { intro: boolean }) {
  const modes = useLauncher((s) => s.modes);
  const selectedId = useLauncher((s) => s.selectedModeId);
  return (
    <nav aria-label="Jeux" className="flex w-[300px] flex-none flex-col overflow-y-auto px-4 pb-4">
      <h2 className="m-0 px-2 pb-2 pt-3 text-[11px] font-bold uppercase tracking-[0.18em] text-ink-3">Jeux</h2>
      <Reorder.Group
        axis="y"
        values={modes.map((m) => m.id)}
        onReorder={(ids: string[]) => launcherStore.getState().reorderModes(ids)}
        as="ul"
        className="m-0 flex flex-col gap-1 p-0"
      >
        {modes.map((m, i) => (
          <RailRow key={m.id} mode={m} index={i} intro={intro} selected={m.id === selectedId} />
        ))}
      </Reorder.Group>
    </nav>
  );
}
