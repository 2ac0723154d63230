// Brings an options file, resource packs, shader packs and mods from other
// launchers (and the launcher's other modes) into one installed mode.

import { Check, LoaderCircle, X } from 'lucide-react';
import { useEffect, useId, useState } from 'react';
import { LauncherApi } from '../../bridge/api';
import type { GameMode, PackKind } from '../../bridge/types';
import { Button, IconButton } from '../../shared/Button';
import { ConfirmDialog, Modal } from '../../shared/Modal';
import { ImportSourceList, EMPTY_SOURCES_HINT, toggled } from '../mods/sections';
import { EmptyState } from '../mods/rows';
import { installInOrder, modsStore, overviewOf, useMods } from '../mods/store';
import { importButtonLabel, importItemName, importableModIds, installedIds } from '../mods/text';
import { OptionsPicker, PackGrid, SelectAllToggle, useImportSources } from './pickers';
import {
  IMPORT_KINDS,
  allImportablePacks,
  defaultPackSelection,
  importableCount,
  modsImportMessage,
  packImportMessage,
  type ImportKind,
} from './rules';

export const IMPORT_SECTIONS: Record<ImportKind, string> = { options: 'Réglages', resource: 'Resource packs', shader: 'Shaders', mods: 'Mods' };

type ModeRef = Pick<GameMode, 'id' | 'name' | 'minecraft'>;

export function ImportDialog({ open, mode, onClose }: { open: boolean; mode: ModeRef; onClose: () => void }) {
  const titleId = useId();
  const { scan, reload } = useImportSources(mode.id, open);
  const overview = useMods((s) => overviewOf(s, mode.id));
  const installed = installedIds(overview);
  const [section, setSection] = useState<ImportKind>('options');
  const [options, setOptions] = useState<string | null>(null);
  const [packs, setPacks] = useState<Record<PackKind, Set<string>>>({ resource: new Set(), shader: new Set() });
  const [mods, setMods] = useState<Set<string>>(new Set());
  const [forced, setForced] = useState<Set<string>>(new Set());
  const [confirm, setConfirm] = useState(false);
  const [running, setRunning] = useState<ImportKind | null>(null);
  const [working, setWorking] = useState<string | null>(null);
  const [message, setMessage] = useState<{ kind: ImportKind; text: string } | null>(null);

  useEffect(() => {
    if (!open) return;
    setSection('options');
    setOptions(null);
    setPacks({ resource: new Set(), shader: new Set() });
    setMods(new Set());
    setForced(new Set());
    setMessage(null);
    modsStore
      .getState()
      .refresh(mode.id)
      .catch(() => undefined);
  }, [open, mode.id]);

  // Each arrival of a list gives its default selection.
  useEffect(() => {
    if (scan.resource) setPacks((p) => ({ ...p, resource: defaultPackSelection(scan.resource ?? []) }));
  }, [scan.resource]);
  useEffect(() => {
    if (scan.shader) setPacks((p) => ({ ...p, shader: defaultPackSelection(scan.shader ?? []) }));
  }, [scan.shader]);
  useEffect(() => {
    if (scan.mods) setMods(importableModIds(scan.mods, installedIds(overviewOf(modsStore.getState(), mode.id))));
  }, [scan.mods]);

  const replaceOptions = async () => {
    if (!options) return;
    setRunning('options');
    try {
      await LauncherApi.importOptions(mode.id, options);
      setMessage({ kind: 'options', text: 'Réglages remplacés.' });
      setOptions(null);
    } catch (err) {
      console.error('import_options failed', err);
      setMessage({ kind: 'options', text: "Les réglages n'ont pas pu être remplacés." });
    } finally {
      setRunning(null);
      setConfirm(false);
    }
  };

  const importPacks = async (kind: PackKind) => {
    const paths = [...packs[kind]];
    if (paths.length === 0) return;
    setRunning(kind);
    try {
      const result = await LauncherApi.packsImport(mode.id, kind, paths);
      setMessage({ kind, text: packImportMessage(result) });
      reload(kind);
    } catch (err) {
      console.error('packs_import failed', err);
      setMessage({ kind, text: "L'importation a échoué." });
    } finally {
      setRunning(null);
    }
  };

  const importMods = async () => {
    const sources = scan.mods ?? [];
    const projects = [...mods].filter((p) => !installed.has(p));
    const jars = [...forced];
    if (projects.length + jars.length === 0) return;
    setRunning('mods');
    try {
      const outcome = await installInOrder(mode.id, projects, jars, (p) => setWorking(p));
      const total = projects.length + jars.length;
      const failedNames = [...new Set(outcome.failed.map((k) => importItemName(sources, k)))];
      setMessage({ kind: 'mods', text: modsImportMessage(total - outcome.failed.length, total, failedNames) });
      setForced(new Set());
      await modsStore
        .getState()
        .refresh(mode.id)
        .catch(() => undefined);
      reload('mods');
    } finally {
      setWorking(null);
      setRunning(null);
    }
  };

  const loading = scan[section] === null;
  const count = importableCount(scan, section, installed);
  const list = scan[section] ?? [];
  const selectionSize = section === 'options' ? 0 : section === 'mods' ? mods.size : packs[section].size;
  const n = section === 'mods' ? mods.size + forced.size : selectionSize;
  const busy = running !== null;

  let body;
  if (loading) body = <p className="text-ink-3">Recherche…</p>;
  else if (count === 0 && list.length === 0)
    body = (
      <EmptyState title="Rien trouvé sur ce PC" text={section === 'mods' && scan.modsError === 'network' ? 'Pas de connexion à Modrinth.' : EMPTY_SOURCES_HINT} />
    );
  else if (section === 'options') body = <OptionsPicker files={scan.options ?? []} chosen={options} onChoose={setOptions} />;
  else if (section === 'mods')
    body = (
      <ImportSourceList
        sources={scan.mods ?? []}
        minecraft={mode.minecraft}
        installed={installed}
        selected={mods}
        forced={forced}
        working={working}
        disabled={busy}
        emptySources="hide"
        onToggleMod={(p) => setMods((s) => toggled(s, p))}
        onToggleJar={(p) => setForced((s) => toggled(s, p))}
      />
    );
  else {
    const kind = section;
    body = (
      <PackGrid
        packs={scan[kind] ?? []}
        minecraft={mode.minecraft}
        selected={packs[kind]}
        onToggle={(path) => setPacks((p) => ({ ...p, [kind]: toggled(p[kind], path) }))}
      />
    );
  }

  const headLeft = loading ? 'Recherche…' : count === 0 ? 'Rien à importer' : section === 'options' ? 'Une source' : null;
  return (
    <>
      <Modal open={open} onClose={onClose} width={960} height={640} padded={false} labelledBy={titleId}>
        <header className="flex items-center justify-between border-b border-line px-6 py-4">
          <h2 id={titleId} className="display m-0 text-xl font-bold">{`Importer · ${mode.name}`}</h2>
          <IconButton label="Fermer" onClick={onClose}>
            <X size={18} aria-hidden />
          </IconButton>
        </header>
        <div className="flex min-h-0 flex-1">
          <div role="tablist" aria-label="Sections" aria-orientation="vertical" className="flex w-[210px] flex-none flex-col gap-1 border-r border-line p-3">
            {IMPORT_KINDS.map((k) => {
              const c = importableCount(scan, k, installed);
              return (
                <button
                  key={k}
                  type="button"
                  role="tab"
                  aria-selected={section === k}
                  className="menu-item justify-between aria-selected:bg-[#fffbeb14] aria-selected:text-ink"
                  onClick={() => setSection(k)}
                >
                  {IMPORT_SECTIONS[k]}
                  {scan[k] === null ? (
                    <LoaderCircle size={15} className="animate-spin" aria-label="Recherche" />
                  ) : (
                    c > 0 && <span className="rounded-full bg-[#fffbeb1a] px-2 text-xs tabular-nums">{c}</span>
                  )}
                </button>
              );
            })}
          </div>
          <div className="flex min-w-0 flex-1 flex-col">
            <div className="flex min-h-[58px] items-center gap-3 border-b border-line px-5 py-2.5">
              <div className="flex min-w-0 flex-1 items-center gap-3 text-sm">
                {headLeft && <span className="text-ink-3">{headLeft}</span>}
                {message?.kind === section && (
                  <span role="status" className="flex items-center gap-1.5 text-ink-2">
                    <Check size={15} style={{ color: 'var(--live)' }} aria-hidden />
                    {message.text}
                  </span>
                )}
              </div>
              {count > 0 && section !== 'options' && (
                <SelectAllToggle
                  chosen={selectionSize}
                  total={count}
                  disabled={busy}
                  onNone={() => (section === 'mods' ? setMods(new Set()) : setPacks((p) => ({ ...p, [section]: new Set() })))}
                  onAll={() =>
                    section === 'mods'
                      ? setMods(importableModIds(scan.mods ?? [], installed))
                      : setPacks((p) => ({ ...p, [section]: allImportablePacks(scan[section] ?? []) }))
                  }
                />
              )}
              {count > 0 && section === 'options' && (
                <Button size="sm" variant="primary" disabled={!options || busy} onClick={() => setConfirm(true)}>
                  Remplacer les réglages
                </Button>
              )}
              {count > 0 && section !== 'options' && (
                <Button
                  size="sm"
                  variant="primary"
                  disabled={n === 0 || busy}
                  onClick={() => void (section === 'mods' ? importMods() : importPacks(section))}
                >
                  {importButtonLabel(running === section, n)}
                </Button>
              )}
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto p-5">{body}</div>
          </div>
        </div>
      </Modal>
      <ConfirmDialog
        open={confirm}
        stacked
        title={`Remplacer les réglages de ${mode.name} ?`}
        confirmLabel="Oui, remplacer"
        busy={running === 'options'}
        onConfirm={() => void replaceOptions()}
        onCancel={() => setConfirm(false)}
        text={`Les touches, le son, la langue et les graphismes de ${mode.name} seront écrasés par ceux du fichier choisi. Les autres modes ne bougent pas.`}
      />
    </>
  );
}
