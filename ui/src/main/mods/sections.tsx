// The mods dialog's sections besides Explorer: the player's own mods, the
// mode's pack and the mods found in other launchers.

import { ArrowUpCircle, History, LoaderCircle, Package, Trash2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { LauncherApi } from '../../bridge/api';
import type { GameMode, ModEntry, ModsImportSource, PackSummary, VersionSummary } from '../../bridge/types';
import { Button, IconButton } from '../../shared/Button';
import { SwitchTrack } from '../../shared/Switch';
import { useLauncher } from '../../shared/store';
import { EmptyState, ForcedJarRow, ForcedModsNotice, ImportModRow, ModIcon } from './rows';
import { modsStore, overviewOf, useMods } from './store';
import {
  forcedJarPath,
  importButtonLabel,
  importHeading,
  importSourceHeading,
  importSourceLabel,
  importableMods,
  installedHeading,
  installedIds,
  modsErrorText,
  parseJarName,
  shortDate,
} from './text';

type ModeRef = Pick<GameMode, 'id' | 'name' | 'minecraft'>;

function Alert({ text, closeLabel, onClose }: { text: string; closeLabel: string; onClose: () => void }) {
  return (
    <div role="alert" className="mb-3 flex items-start gap-3 rounded-xl border border-[#d24a3a66] bg-[#d24a3a1a] px-3 py-2 text-sm" style={{ color: '#ffb4ad' }}>
      <span className="flex-1">{text}</span>
      <IconButton label={closeLabel} className="!h-6 !w-6" onClick={onClose}>
        <X size={14} aria-hidden />
      </IconButton>
    </div>
  );
}

function Tag({ children, tone = 'muted' }: { children: string; tone?: 'muted' | 'warn' | 'ok' | 'accent' }) {
  const color = { muted: 'var(--ink-3)', warn: 'var(--brand-amber)', ok: 'var(--live)', accent: 'var(--brand-gold)' }[tone];
  return (
    <span className="rounded-md border px-1.5 text-[11px] font-semibold" style={{ color, borderColor: `color-mix(in srgb, ${color} 45%, transparent)` }}>
      {children}
    </span>
  );
}

/** The versions Modrinth offers for a project in this mode; a reply for a project no longer shown is dropped. */
export function useProjectVersions(modeId: string, project: string) {
  const [versions, setVersions] = useState<VersionSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setVersions(null);
    setError(null);
    LauncherApi.modsProject(modeId, project).then(
      (r) => current && setVersions(r.versions),
      (err) => current && setError(modsErrorText(err)),
    );
    return () => {
      current = false;
    };
  }, [modeId, project]);
  return { versions, error };
}

function ModVersionPicker({ modeId, mod, onChoose }: { modeId: string; mod: ModEntry; onChoose: (v: VersionSummary) => void }) {
  const { versions, error } = useProjectVersions(modeId, mod.project);
  let body;
  if (error) body = <p className="text-sm" style={{ color: '#ffb4ad' }}>{error}</p>;
  else if (versions === null) body = <p className="text-sm text-ink-3">Recherche des versions…</p>;
  else if (versions.length === 0) body = <p className="text-sm text-ink-3">Modrinth ne propose aucune version pour ce Minecraft.</p>;
  else {
    const listed = versions.some((v) => v.id === mod.version);
    body = (
      <>
        {!listed && <p className="mb-2 text-sm" style={{ color: 'var(--brand-amber)' }}>La version installée n'est plus proposée par Modrinth.</p>}
        <ul role="listbox" aria-label={`Versions de ${mod.name}`} className="flex flex-col gap-1 overflow-y-auto" style={{ maxHeight: 216 }}>
          {versions.map((v, i) => {
            const current = v.id === mod.version;
            return (
              <li
                key={v.id}
                role="option"
                aria-selected={current}
                tabIndex={0}
                className="pick-row flex cursor-pointer items-center gap-2 px-3 py-1.5 text-sm"
                data-on={current ? '' : undefined}
                data-selectable=""
                onClick={() => !current && onChoose(v)}
                onKeyDown={(e) => {
                  if ((e.key === 'Enter' || e.key === ' ') && !current) onChoose(v);
                }}
              >
                <span className="min-w-0 flex-1 truncate">{v.name}</span>
                {i === 0 && <Tag tone="ok">Dernière</Tag>}
                {v.versionType === 'beta' && <Tag tone="warn">Bêta</Tag>}
                {v.versionType === 'alpha' && <Tag tone="warn">Alpha</Tag>}
                {current && <Tag tone="accent">Installée</Tag>}
                <span className="w-24 flex-none text-right text-xs text-ink-3">{shortDate(v.datePublished)}</span>
              </li>
            );
          })}
        </ul>
      </>
    );
  }
  return <div className="mx-3 mb-2 rounded-xl border border-line bg-[#0000002e] p-3">{body}</div>;
}

function InstalledModRow(props: {
  modeId: string;
  mod: ModEntry;
  hasUpdate: boolean;
  pickerOpen: boolean;
  busy: string | null;
  run: (op: () => Promise<unknown>) => void;
  togglePicker: () => void;
}) {
  const { modeId, mod, hasUpdate, pickerOpen, busy, run, togglePicker } = props;
  const locked = busy !== null;
  const working = busy === mod.project;
  const fromPack = mod.providedByPack;
  const description = mod.description || (mod.explicit ? 'Ajouté depuis Explorer.' : "Installé parce qu'un autre mod en a besoin.");
  const mutate = (op: () => Promise<unknown>) => run(() => modsStore.getState().mutate(modeId, mod.project, op));
  return (
    <li>
      <div className="flex items-center gap-3 rounded-xl px-3 py-2.5" style={{ opacity: !mod.enabled || working ? 0.55 : 1 }} data-mod={mod.project}>
        <ModIcon url={mod.iconUrl} grey={!mod.enabled} />
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="flex items-center gap-2">
            <span className="truncate font-semibold">{mod.name}</span>
            {!mod.explicit && <Tag>Dépendance</Tag>}
            {fromPack && <Tag>Fourni par le pack</Tag>}
            {mod.stale && <Tag tone="warn">À vérifier</Tag>}
            {!mod.enabled && <Tag>Désactivé</Tag>}
          </span>
          <span className="truncate text-xs text-ink-3">{description}</span>
        </span>
        {hasUpdate && !fromPack && (
          <Button size="sm" variant="primary" disabled={locked} onClick={() => mutate(() => LauncherApi.modsUpdate(modeId, mod.project))}>
            <ArrowUpCircle size={14} aria-hidden />
            Mettre à jour
          </Button>
        )}
        {!fromPack && (
          <IconButton label={`Changer la version de ${mod.name}`} title="Changer de version" aria-expanded={pickerOpen} disabled={locked} onClick={togglePicker}>
            <History size={17} aria-hidden />
          </IconButton>
        )}
        {!fromPack && (
          <button
            type="button"
            role="switch"
            aria-checked={mod.enabled}
            aria-label={`Activer ${mod.name}`}
            disabled={locked}
            className="disabled:opacity-50"
            onClick={() => mutate(() => LauncherApi.modsSetEnabled(modeId, mod.project, !mod.enabled))}
          >
            <SwitchTrack on={mod.enabled} />
          </button>
        )}
        {working ? (
          <span className="flex h-9 w-9 items-center justify-center">
            <LoaderCircle size={17} className="animate-spin" aria-hidden />
          </span>
        ) : (
          <IconButton label={`Retirer ${mod.name}`} danger disabled={locked} onClick={() => run(() => modsStore.getState().remove(modeId, mod.project))}>
            <Trash2 size={17} aria-hidden />
          </IconButton>
        )}
      </div>
      {pickerOpen && (
        <ModVersionPicker
          modeId={modeId}
          mod={mod}
          onChoose={(v) => {
            togglePicker();
            mutate(() => LauncherApi.modsSetVersion(modeId, mod.project, v.id));
          }}
        />
      )}
    </li>
  );
}

export function ModsInstalledSection({ mode }: { mode: ModeRef }) {
  const overview = useMods((s) => overviewOf(s, mode.id));
  const busy = useMods((s) => s.busy);
  const [updates, setUpdates] = useState<{ modeId: string; map: Record<string, string> } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [picker, setPicker] = useState<string | null>(null);
  const installed = overview?.installed ?? [];
  const manual = overview?.manual ?? [];
  // Asked again whenever a mod comes, goes or changes version.
  const versionsKey = installed.map((m) => `${m.project}@${m.version}`).join(',');
  useEffect(() => {
    let alive = true;
    LauncherApi.modsUpdates(mode.id).then(
      (map) => alive && setUpdates({ modeId: mode.id, map: map ?? {} }),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [mode.id, versionsKey]);
  const map = updates?.modeId === mode.id ? updates.map : {};
  const updateCount = installed.filter((m) => Object.prototype.hasOwnProperty.call(map, m.project)).length;
  const run = (op: () => Promise<unknown>) => {
    setError(null);
    op().catch((err) => setError(modsErrorText(err)));
  };

  if (installed.length === 0 && manual.length === 0) {
    return (
      <EmptyState
        icon={<Package size={34} className="text-ink-3" aria-hidden />}
        title="Aucun mod perso"
        text="Le pack du mode est déjà installé. Passe par Explorer pour ajouter les tiens."
      />
    );
  }
  return (
    <div className="flex flex-col">
      <div className="mb-3">
        <div className="display text-lg font-bold">Ajoutés par toi</div>
        <div className="text-sm text-ink-3">{installedHeading(installed.length, updateCount)}</div>
      </div>
      {error && <Alert text={error} closeLabel="Masquer l'erreur" onClose={() => setError(null)} />}
      <ul className="flex flex-col gap-1">
        {installed.map((m) => (
          <InstalledModRow
            key={m.project}
            modeId={mode.id}
            mod={m}
            hasUpdate={Object.prototype.hasOwnProperty.call(map, m.project)}
            pickerOpen={picker === m.project}
            busy={busy}
            run={run}
            togglePicker={() => setPicker((p) => (p === m.project ? null : m.project))}
          />
        ))}
      </ul>
      {manual.length > 0 && (
        <>
          <div className="display mt-5 mb-2 font-bold">Déposés dans le dossier</div>
          <ul className="flex flex-col gap-1">
            {manual.map((file) => (
              <li key={file} className="flex items-center gap-3 px-3 py-1.5 text-sm">
                <ModIcon url={null} size={28} />
                <span className="min-w-0 flex-1 truncate">{parseJarName(file).name}</span>
                <span className="text-xs text-ink-3">Le launcher n'y touche pas</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function ModsPackSection({ pack }: { pack: PackSummary | null }) {
  if (!pack) return <p className="text-ink-3">Le pack s'installera au premier lancement de ce mode.</p>;
  return (
    <div>
      <div className="mb-4 flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="display text-lg font-bold">{pack.name}</div>
          <div className="text-sm text-ink-3">{`v${pack.versionNumber} · ${pack.modCount} mods · toujours à jour`}</div>
        </div>
        <Tag tone="accent">Obligatoire</Tag>
      </div>
      <ul className="grid grid-cols-2 gap-x-6 gap-y-1">
        {pack.files.map((f) => {
          const { name, version } = parseJarName(f);
          return (
            <li key={f} className="flex items-center justify-between gap-3 border-b border-line py-1.5 text-sm">
              <span className="truncate">{name}</span>
              {version && <span className="flex-none text-xs text-ink-3">{version}</span>}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export const EMPTY_SOURCES_HINT =
  'Minecraft, Lunar, Feather, Prism, PolyMC, MultiMC, Modrinth App, CurseForge, ATLauncher, GDLauncher, FTB, Technic, XMCL et les autres modes.';

export interface SourceListProps {
  sources: ModsImportSource[];
  minecraft: string;
  installed: ReadonlySet<string>;
  selected: ReadonlySet<string>;
  forced: ReadonlySet<string>;
  working: string | null;
  disabled?: boolean;
  // Sources with nothing in them: a line saying so, or left out.
  emptySources: 'say' | 'hide';
  onToggleMod: (project: string) => void;
  onToggleJar: (path: string) => void;
}

/** The mods found in other game folders, one section per folder, with the warning for forced jars. */
export function ImportSourceList(p: SourceListProps) {
  const modes = useLauncher((s) => s.modes);
  const shown = p.emptySources === 'hide' ? p.sources.filter((s) => s.mods.length + s.incompatible.length > 0) : p.sources;
  return (
    <div>
      <ForcedModsNotice count={p.forced.size} />
      {shown.map((source) => (
        <section key={source.path} aria-label={importSourceLabel(source)} className="mb-4">
          <div className="mb-1 flex items-center justify-between px-1 text-sm">
            <span className="font-semibold text-ink-2" title={source.path}>
              {importSourceHeading(source, modes)}
            </span>
            {source.skipped > 0 && (
              <span className="text-xs text-ink-3" title="Jars inconnus de Modrinth">
                {`${source.skipped} ${source.skipped === 1 ? 'inconnu' : 'inconnus'}`}
              </span>
            )}
          </div>
          {source.mods.length + source.incompatible.length === 0 ? (
            <p className="px-1 text-sm text-ink-3">Rien à importer.</p>
          ) : (
            <>
              <ul className="flex flex-col gap-0.5">
                {source.mods.map((m) => (
                  <ImportModRow
                    key={`${m.project}:${m.fileName}`}
                    mod={m}
                    installed={m.state === 'installed' || p.installed.has(m.project)}
                    ticked={p.selected.has(m.project)}
                    working={p.working === m.project}
                    disabled={p.disabled}
                    onToggle={() => p.onToggleMod(m.project)}
                  />
                ))}
              </ul>
              {source.incompatible.length > 0 && (
                <ul aria-label={`Sans version pour ${p.minecraft}`} className="mt-1 flex flex-col gap-0.5">
                  {source.incompatible.map((j) => {
                    const path = forcedJarPath(source, j);
                    return (
                      <ForcedJarRow key={path} jar={j} minecraft={p.minecraft} ticked={p.forced.has(path)} disabled={p.disabled} onToggle={() => p.onToggleJar(path)} />
                    );
                  })}
                </ul>
              )}
            </>
          )}
        </section>
      ))}
    </div>
  );
}

export function toggled<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}

export function ModsImportSection({ mode, onImport }: { mode: ModeRef; onImport: (projects: string[], forced: string[]) => Promise<void> }) {
  const overview = useMods((s) => overviewOf(s, mode.id));
  const busy = useMods((s) => s.busy);
  const [sources, setSources] = useState<ModsImportSource[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [forced, setForced] = useState<Set<string>>(new Set());
  const [importing, setImporting] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    let current = true;
    setSources(null);
    setError(null);
    setSelected(new Set());
    setForced(new Set());
    LauncherApi.modsImportSources(mode.id).then(
      (list) => {
        if (!current) return;
        setSources(list);
        setSelected(new Set(list.flatMap((s) => s.mods).filter((m) => m.state === 'installable').map((m) => m.project)));
      },
      (err) => current && setError(modsErrorText(err)),
    );
    return () => {
      current = false;
    };
  }, [mode.id]);

  if (error) return <p style={{ color: '#ffb4ad' }}>{error}</p>;
  if (sources === null) return <p className="text-ink-3">Recherche…</p>;
  if (sources.length === 0) {
    return <EmptyState title="Aucun mod trouvé sur ce PC" text={EMPTY_SOURCES_HINT} />;
  }
  const installed = installedIds(overview);
  const importable = importableMods(sources, installed);
  const chosen = importable.filter((m) => selected.has(m.project)).map((m) => m.project);
  const uniqueChosen = [...new Set(chosen)];
  const incompatible = sources.reduce((n, s) => n + s.incompatible.length, 0);
  const count = uniqueChosen.length + forced.size;
  const allChosen = importable.every((m) => selected.has(m.project));
  const locked = importing || busy !== null;
  const runImport = async () => {
    setImporting(true);
    try {
      await onImport(uniqueChosen, [...forced]);
      if (alive.current) {
        setSelected(new Set());
        setForced(new Set());
      }
    } finally {
      if (alive.current) setImporting(false);
    }
  };
  return (
    <div>
      <div className="mb-3 flex items-center gap-3">
        <span className="display flex-1 font-bold">{importHeading(new Set(importable.map((m) => m.project)).size, incompatible)}</span>
        {importable.length > 0 && (
          <>
            <Button size="sm" disabled={locked} onClick={() => setSelected(allChosen ? new Set() : new Set(importable.map((m) => m.project)))}>
              {allChosen ? 'Aucun' : 'Tous'}
            </Button>
            <Button size="sm" variant="primary" disabled={count === 0 || locked} onClick={() => void runImport()}>
              {importButtonLabel(importing, count)}
            </Button>
          </>
        )}
      </div>
      <ImportSourceList
        sources={sources}
        minecraft={mode.minecraft}
        installed={installed}
        selected={selected}
        forced={forced}
        working={busy}
        disabled={locked}
        emptySources="say"
        onToggleMod={(p) => setSelected((s) => toggled(s, p))}
        onToggleJar={(p) => setForced((s) => toggled(s, p))}
      />
    </div>
  );
}
