// The scan of other launchers' folders and the pickers that choose from it,
// shared by the import dialog and the first-install flow.

import { Check, FileText, Image, Sparkles } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { LauncherApi } from '../../bridge/api';
import { open as openFileDialog } from '../../bridge/dialog';
import { normalizeError } from '../../bridge/errors';
import type { OptionsSource, PackEntry, PackKind } from '../../bridge/types';
import { Button } from '../../shared/Button';
import { formatBytes } from '../../shared/format';
import { PickBox } from '../mods/rows';
import { shortDate } from '../mods/text';
import { EMPTY_SCAN, isImportablePack, packDisplayName, packTag, sourceLabel, type ImportKind, type ImportScan } from './rules';

/** Scans the four kinds at once while `open`; replies of an earlier opening or mode are dropped. */
export function useImportSources(modeId: string, open: boolean) {
  const [scan, setScan] = useState<ImportScan>(EMPTY_SCAN);
  const generation = useRef(0);

  const request = useCallback(
    (kind: ImportKind, gen: number) => {
      const apply = (patch: Partial<ImportScan>) => {
        if (generation.current === gen) setScan((s) => ({ ...s, ...patch }));
      };
      if (kind === 'options') {
        LauncherApi.getOptionsSources(modeId).then(
          (l) => apply({ options: l ?? [] }),
          () => apply({ options: [] }),
        );
      } else if (kind === 'mods') {
        LauncherApi.modsImportSources(modeId).then(
          (l) => apply({ mods: l ?? [], modsError: null }),
          (err) => apply({ mods: [], modsError: normalizeError(err).code === 'network' ? 'network' : 'other' }),
        );
      } else {
        LauncherApi.packsSources(modeId, kind).then(
          (l) => apply({ [kind]: l ?? [] }),
          () => apply({ [kind]: [] }),
        );
      }
    },
    [modeId],
  );

  useEffect(() => {
    const gen = ++generation.current;
    setScan(EMPTY_SCAN);
    if (!open) return;
    for (const kind of ['options', 'resource', 'shader', 'mods'] as const) request(kind, gen);
    return () => {
      generation.current += 1;
    };
  }, [open, request]);

  const reload = useCallback(
    (kind: ImportKind) => {
      setScan((s) => ({ ...s, [kind]: null }));
      request(kind, generation.current);
    },
    [request],
  );

  return { scan, reload };
}

const PACK_ICON: Record<PackKind, typeof Image> = { resource: Image, shader: Sparkles };
const TAG_COLOR = { muted: 'var(--ink-3)', warn: 'var(--brand-amber)', ok: 'var(--live)' } as const;

export function PackGrid({ packs, minecraft, selected, onToggle }: { packs: PackEntry[]; minecraft: string; selected: ReadonlySet<string>; onToggle: (path: string) => void }) {
  return (
    <ul className="grid grid-cols-2 gap-2">
      {packs.map((p) => {
        const selectable = isImportablePack(p);
        const on = selectable && selected.has(p.path);
        const name = packDisplayName(p.name);
        const tag = packTag(p, minecraft);
        const Icon = PACK_ICON[p.kind] ?? Image;
        return (
          <li
            key={p.path}
            className="pick-card flex items-center gap-3 p-2.5"
            data-on={on ? '' : undefined}
            data-selectable={selectable ? '' : undefined}
            style={{ opacity: selectable ? 1 : 0.5 }}
            onClick={() => selectable && onToggle(p.path)}
          >
            <PickBox label={`Importer ${name}`} ticked={on} disabled={!selectable} onToggle={() => onToggle(p.path)} />
            {p.icon ? (
              <img src={p.icon} alt="" width={40} height={40} className="flex-none rounded-md" style={{ imageRendering: 'pixelated', filter: selectable ? undefined : 'grayscale(1)' }} />
            ) : (
              <span aria-hidden className="flex h-10 w-10 flex-none items-center justify-center rounded-md bg-[#fffbeb12] text-ink-3">
                <Icon size={20} />
              </span>
            )}
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="truncate font-semibold">{name}</span>
              <span className="truncate text-xs text-ink-3">{p.description || `${sourceLabel(p.source, p.profile)} · ${formatBytes(p.sizeBytes)}`}</span>
            </span>
            {tag && (
              <span className="flex-none text-[11px] font-semibold" style={{ color: TAG_COLOR[tag.tone] }}>
                {tag.text}
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function OptionsPicker({ files, chosen, onChoose }: { files: OptionsSource[]; chosen: string | null; onChoose: (path: string | null) => void }) {
  const outside = chosen !== null && !files.some((f) => f.path === chosen);
  const pickFile = async () => {
    const path = await openFileDialog({ filters: [{ name: 'Réglages Minecraft', extensions: ['txt'] }] }).catch(() => null);
    if (typeof path === 'string') onChoose(path);
  };
  return (
    <ul role="radiogroup" aria-label="Fichiers de réglages" className="flex flex-col gap-1.5">
      {files.map((f) => {
        const on = f.path === chosen;
        return (
          <li key={f.path}>
            <button
              type="button"
              role="radio"
              aria-checked={on}
              className="pick-row flex w-full items-center gap-3 px-3 py-2.5 text-left"
              data-on={on ? '' : undefined}
              data-selectable=""
              title={f.path}
              onClick={() => onChoose(on ? null : f.path)}
            >
              <FileText size={18} className="flex-none text-ink-3" aria-hidden />
              <span className="min-w-0 flex-1 truncate font-semibold">{sourceLabel(f.source, f.profile)}</span>
              {f.language && <span className="text-xs font-semibold text-ink-3">{f.language.split('_')[0].toUpperCase()}</span>}
              <span className="w-24 flex-none text-right text-xs text-ink-3">{shortDate(f.modifiedMs)}</span>
              {on && <Check size={16} className="text-brand-gold" aria-hidden />}
            </button>
          </li>
        );
      })}
      <li>
        <button
          type="button"
          role="radio"
          aria-checked={outside}
          className="pick-row flex w-full items-center gap-3 px-3 py-2.5 text-left"
          data-on={outside ? '' : undefined}
          data-selectable=""
          onClick={() => void pickFile()}
        >
          <FileText size={18} className="flex-none text-ink-3" aria-hidden />
          <span className="min-w-0 flex-1 truncate">{outside ? chosen : 'Un fichier options.txt…'}</span>
        </button>
      </li>
    </ul>
  );
}

export function SelectAllToggle({ chosen, total, onAll, onNone, disabled }: { chosen: number; total: number; onAll: () => void; onNone: () => void; disabled?: boolean }) {
  return (
    <span className="flex items-center gap-2 text-sm text-ink-3">
      <span className="tabular-nums">{`${chosen} sur ${total}`}</span>
      <Button size="sm" active={chosen > 0} aria-pressed={chosen > 0} disabled={disabled} onClick={chosen > 0 ? onNone : onAll}>
        {chosen > 0 ? 'Aucun' : 'Tous'}
      </Button>
    </span>
  );
}
