// Rows shared by the mods dialog's Importer, the import dialog and the
// first-install flow: a mod found elsewhere, a jar forced without a version,
// and the warning above forced jars.

import { AlertTriangle, Check, LoaderCircle, Package } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import type { IncompatibleMod, ManualMod } from '../../bridge/types';
import { forcedModsNotice } from './text';

export function ModIcon({ url, size = 36, grey }: { url: string | null; size?: number; grey?: boolean }) {
  const [failed, setFailed] = useState<string | null>(null);
  const style = { width: size, height: size, filter: grey ? 'grayscale(1) opacity(0.6)' : undefined };
  if (!url || failed === url) {
    return (
      <span aria-hidden className="flex flex-none items-center justify-center rounded-lg bg-[#fffbeb12] text-ink-3" style={style}>
        <Package size={Math.round(size * 0.5)} />
      </span>
    );
  }
  return <img src={url} alt="" loading="lazy" className="flex-none rounded-lg object-cover" style={style} onError={() => setFailed(url)} />;
}

/** A tick box drawn by the row styles; its label is its accessible name. */
export function PickBox({ label, ticked, disabled, onToggle }: { label: string; ticked: boolean; disabled?: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="checkbox" aria-checked={ticked} aria-label={label} disabled={disabled} className="pick-box"
      onClick={(e) => {
        // The row around it toggles too; one press is one toggle.
        e.stopPropagation();
        onToggle();
      }}
    >
      <Check size={14} strokeWidth={3} aria-hidden />
    </button>
  );
}

export interface ImportModRowProps {
  mod: ManualMod;
  installed: boolean;
  ticked: boolean;
  working: boolean;
  disabled?: boolean;
  onToggle: () => void;
}

export function ImportModRow({ mod, installed, ticked, working, disabled, onToggle }: ImportModRowProps) {
  const selectable = mod.state !== 'inPack' && !installed && !working;
  const on = selectable && ticked;
  const right = working ? (
    <span className="flex items-center gap-1.5 text-accent">
      <LoaderCircle size={14} className="animate-spin" aria-hidden />
      Installation…
    </span>
  ) : mod.state === 'inPack' ? (
    'Dans le pack'
  ) : installed ? (
    'Installé'
  ) : (
    mod.versionNumber
  );
  return (
    <li
      className="pick-row flex items-center gap-3 px-3 py-2"
      data-on={on ? '' : undefined}
      data-selectable={selectable && !disabled ? '' : undefined}
      style={{ opacity: selectable ? 1 : 0.55 }}
      onClick={() => {
        if (selectable && !disabled) onToggle();
      }}
    >
      <PickBox label={`Importer ${mod.title}`} ticked={on} disabled={!selectable || disabled} onToggle={onToggle} />
      <ModIcon url={mod.iconUrl} size={32} />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate font-semibold">{mod.title}</span>
        <span className="truncate text-xs text-ink-3">{mod.fileName}</span>
      </span>
      <span className="flex-none text-xs text-ink-3">{right}</span>
    </li>
  );
}

export interface ForcedJarRowProps {
  jar: IncompatibleMod;
  minecraft: string;
  ticked: boolean;
  disabled?: boolean;
  onToggle: () => void;
}

export function ForcedJarRow({ jar, minecraft, ticked, disabled, onToggle }: ForcedJarRowProps) {
  return (
    <li className="pick-row flex items-center gap-3 px-3 py-2" data-forced={ticked ? '' : undefined} data-selectable={disabled ? undefined : ''}
      onClick={() => {
        if (!disabled) onToggle();
      }}
    >
      <PickBox label={`Forcer ${jar.title}`} ticked={ticked} disabled={disabled} onToggle={onToggle} />
      <ModIcon url={jar.iconUrl} size={32} grey={!ticked} />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate font-semibold">{jar.title}</span>
        <span className="truncate text-xs text-ink-3">{jar.fileName}</span>
      </span>
      <span className="flex flex-none items-center gap-1.5 text-xs" style={{ color: ticked ? 'var(--brand-amber)' : 'var(--ink-3)' }}>
        {ticked && <AlertTriangle size={14} aria-hidden />}
        {ticked ? 'Forcé' : `Pas pour ${minecraft}`}
      </span>
    </li>
  );
}

/** The centred title and line of a list with nothing in it. */
export function EmptyState({ title, text, icon }: { title: string; text: string; icon?: ReactNode }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
      {icon}
      <div className="display text-lg font-bold">{title}</div>
      <p className="max-w-md text-sm text-ink-3">{text}</p>
    </div>
  );
}

export function ForcedModsNotice({ count }: { count: number }) {
  const text = forcedModsNotice(count);
  if (!text) return null;
  return (
    <p role="alert" className="mb-3 flex items-center gap-2 rounded-xl border border-[#e6951366] bg-[#e6951314] px-3 py-2 text-sm" style={{ color: 'var(--brand-amber)' }}>
      <AlertTriangle size={16} aria-hidden />
      {text}
    </p>
  );
}
