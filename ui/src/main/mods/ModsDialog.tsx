// The mods dialog of one installed mode: its frame, the warnings of the last
// install, and Explorer (search Modrinth, see a project, install, remove).

import { Compass, Download, Layers, PackageOpen, Search, Trash2, X } from 'lucide-react';
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { LauncherApi } from '../../bridge/api';
import type { GameMode, SearchHitView } from '../../bridge/types';
import { Button, IconButton } from '../../shared/Button';
import { formatCount, formatNumber } from '../../shared/format';
import { Modal } from '../../shared/Modal';
import { useLauncher } from '../../shared/store';
import { EmptyState, ModIcon } from './rows';
import { ModsImportSection, ModsInstalledSection, ModsPackSection, useProjectVersions } from './sections';
import { errorOf, modsStore, overviewOf, runInstallMods, useMods, type ModsSection } from './store';
import { MOD_CATEGORIES, SEARCH_DEBOUNCE_MS, SEARCH_PAGE_SIZE, footerText, hitState, modsErrorText, searchSort } from './text';

type ModeRef = Pick<GameMode, 'id' | 'name' | 'minecraft'>;
type InstallMods = (projects: string[], forced: string[], names?: Record<string, string>) => Promise<void>;

interface SearchState {
  hits: SearchHitView[];
  total: number;
  offset: number;
  loading: boolean;
  error: string | null;
}

export function useModSearch(modeId: string) {
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [state, setState] = useState<SearchState>({ hits: [], total: 0, offset: 0, loading: true, error: null });
  const counter = useRef(0);

  const searchAt = useCallback(
    (offset: number) => {
      const ticket = ++counter.current;
      setState((s) => ({ ...s, loading: true, error: null }));
      const q = query.trim();
      LauncherApi.modsSearch(modeId, q, category, searchSort(query), offset).then(
        (r) => {
          if (ticket !== counter.current) return;
          setState((s) => ({ hits: offset === 0 ? r.hits : [...s.hits, ...r.hits], total: r.total, offset, loading: false, error: null }));
        },
        (err) => {
          if (ticket !== counter.current) return;
          setState((s) => ({ ...s, loading: false, error: modsErrorText(err) }));
        },
      );
    },
    [modeId, query, category],
  );

  useEffect(() => {
    const t = setTimeout(() => searchAt(0), query === '' ? 0 : SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(t);
    // A new query, category or mode searches again; searchAt changes exactly with them.
  }, [searchAt, query]);

  return {
    query,
    setQuery,
    category,
    setCategory,
    ...state,
    hasMore: state.hits.length < state.total,
    more: () => searchAt(state.offset + SEARCH_PAGE_SIZE),
  };
}

function ModDetailPanel({ modeId, hit, onClose }: { modeId: string; hit: SearchHitView; onClose: () => void }) {
  const { versions, error } = useProjectVersions(modeId, hit.project);
  return (
    <aside aria-label={hit.title} className="flex w-[300px] flex-none flex-col overflow-y-auto rounded-2xl border border-line bg-[#0000002e] p-4">
      <div className="flex items-start gap-3">
        <ModIcon url={hit.iconUrl} size={48} />
        <div className="min-w-0 flex-1">
          <div className="display truncate text-lg font-bold">{hit.title}</div>
          <div className="truncate text-xs text-ink-3">{hit.author}</div>
        </div>
        <IconButton label="Fermer le détail" onClick={onClose}>
          <X size={16} aria-hidden />
        </IconButton>
      </div>
      <p className="mt-3 text-sm text-ink-2">{hit.description}</p>
      <p className="mt-2 text-xs text-ink-3">{`${formatCount(hit.downloads)} téléchargements`}</p>
      <div className="display mt-4 mb-2 text-sm font-bold">Versions compatibles</div>
      {error ? (
        <p className="text-sm" style={{ color: '#ffb4ad' }}>{error}</p>
      ) : versions === null ? (
        <p className="text-sm text-ink-3">Chargement…</p>
      ) : versions.length === 0 ? (
        <p className="text-sm text-ink-3">Aucune.</p>
      ) : (
        <ul className="flex flex-col gap-1 text-sm">
          {versions.slice(0, 8).map((v) => (
            <li key={v.id} className="flex justify-between gap-2">
              <span className="truncate">{v.name}</span>
              <span className="flex-none text-xs text-ink-3">{v.datePublished.slice(0, 10)}</span>
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}

function ModCard(props: { hit: SearchHitView; modeId: string; highlighted: boolean; onOpen: () => void; install: InstallMods; onRemove: () => void }) {
  const { hit, highlighted } = props;
  const overview = useMods((s) => overviewOf(s, props.modeId));
  const busy = useMods((s) => s.busy);
  const progress = useMods((s) => s.progress);
  const state = hitState(hit, overview, busy);
  let action;
  if (state === 'working') {
    const pct = progress === null ? null : Math.round(progress * 100);
    action = (
      <div className="flex items-center gap-2">
        <div role="progressbar" aria-label="Installation" aria-valuenow={pct ?? undefined} className="h-1.5 flex-1 overflow-hidden rounded-full bg-[#fffbeb1a]">
          <div className="h-full rounded-full bg-accent transition-[width]" style={{ width: `${pct ?? 10}%` }} />
        </div>
        <span className="w-10 text-right text-xs tabular-nums text-ink-2">{pct === null ? '…' : `${pct} %`}</span>
      </div>
    );
  } else if (state === 'inPack') {
    action = (
      <span className="text-xs text-ink-3" title="Fourni par le pack du mode">
        Dans le pack
      </span>
    );
  } else if (state === 'installed') {
    action = (
      <div className="flex items-center justify-between">
        <span className="text-xs font-semibold" style={{ color: 'var(--live)' }}>
          Installé
        </span>
        <IconButton label={`Retirer ${hit.title}`} danger className="!h-7 !w-7" disabled={busy !== null} onClick={props.onRemove}>
          <Trash2 size={14} aria-hidden />
        </IconButton>
      </div>
    );
  } else {
    action = (
      <Button size="sm" variant="primary" disabled={busy !== null} onClick={() => void props.install([hit.project], [], { [hit.project]: hit.title })}>
        <Download size={14} aria-hidden />
        Installer
      </Button>
    );
  }
  return (
    <li className="mod-card flex flex-col gap-2 p-3" data-busy={state === 'working' ? '' : undefined} data-project={hit.project} style={highlighted ? { borderColor: 'var(--brand-gold)' } : undefined}>
      <div className="flex items-start gap-3">
        <ModIcon url={hit.iconUrl} size={40} />
        <div className="min-w-0 flex-1">
          <button type="button" className="display block max-w-full truncate text-left font-bold hover:underline" onClick={props.onOpen}>
            {hit.title}
          </button>
          <div className="truncate text-xs text-ink-3">{hit.author}</div>
        </div>
        <span className="flex-none text-xs text-ink-3">{formatCount(hit.downloads)}</span>
      </div>
      <p className="line-clamp-2 min-h-[2.5em] text-xs text-ink-2">{hit.description}</p>
      <div className="mt-auto">{action}</div>
    </li>
  );
}

function ExplorerSection({ mode, install, onRemove }: { mode: ModeRef; install: InstallMods; onRemove: (project: string) => void }) {
  const search = useModSearch(mode.id);
  const [detail, setDetail] = useState<SearchHitView | null>(null);
  let content;
  if (search.error) content = <p style={{ color: '#ffb4ad' }}>{search.error}</p>;
  else if (search.hits.length === 0 && !search.loading)
    content = <EmptyState title="Rien ne correspond" text={`Aucun mod pour ${mode.minecraft} en Fabric sous ce nom.`} />;
  else
    content = (
      <>
        <ul className={`grid gap-3 ${detail ? 'grid-cols-2' : 'grid-cols-3'}`} aria-label="Résultats">
          {search.hits.map((h) => (
            <ModCard
              key={h.project}
              hit={h}
              modeId={mode.id}
              highlighted={detail?.project === h.project}
              onOpen={() => setDetail(h)}
              install={install}
              onRemove={() => onRemove(h.project)}
            />
          ))}
        </ul>
        {search.hasMore && (
          <div className="mt-4 flex justify-center">
            <Button size="sm" disabled={search.loading} onClick={search.more}>
              {search.loading ? 'Chargement…' : 'Voir plus'}
            </Button>
          </div>
        )}
      </>
    );
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="search-field">
        <Search size={17} className="text-ink-3" aria-hidden />
        <input
          value={search.query}
          placeholder={`Chercher un mod pour ${mode.minecraft}`}
          aria-label={`Chercher un mod pour ${mode.minecraft}`}
          onChange={(e) => search.setQuery(e.target.value)}
        />
        {search.query !== '' && (
          <IconButton label="Effacer la recherche" className="!h-7 !w-7" onClick={() => search.setQuery('')}>
            <X size={14} aria-hidden />
          </IconButton>
        )}
      </div>
      <div className="mt-3 mb-3 flex items-center gap-2">
        <div role="group" aria-label="Catégorie" className="flex flex-wrap gap-1.5">
          {MOD_CATEGORIES.map((c) => (
            <button
              key={c.label}
              type="button"
              aria-pressed={search.category === c.category}
              className="rounded-full border border-line px-3 py-1 text-xs font-semibold aria-pressed:border-transparent aria-pressed:bg-ink aria-pressed:text-bg-0"
              onClick={() => search.setCategory(c.category)}
            >
              {c.label}
            </button>
          ))}
        </div>
        <span className="ml-auto text-xs text-ink-3">{search.total > 0 ? `${formatNumber(search.total)} résultats` : ''}</span>
      </div>
      <div className="flex min-h-0 flex-1 gap-3">
        <div className="min-h-0 flex-1 overflow-y-auto pr-1" aria-busy={search.loading}>
          {content}
        </div>
        {detail && <ModDetailPanel key={detail.project} modeId={mode.id} hit={detail} onClose={() => setDetail(null)} />}
      </div>
    </div>
  );
}

const SECTIONS: { id: ModsSection; label: string; icon: typeof Compass }[] = [
  { id: 'browse', label: 'Explorer', icon: Compass },
  { id: 'import', label: 'Importer', icon: PackageOpen },
  { id: 'installed', label: 'Mes mods', icon: Download },
  { id: 'pack', label: 'Pack du mode', icon: Layers },
];

export function ModsDialog({ open, mode, onClose }: { open: boolean; mode: ModeRef; onClose: () => void }) {
  const titleId = useId();
  const overview = useMods((s) => overviewOf(s, mode.id));
  const error = useMods((s) => errorOf(s, mode.id));
  const section = useMods((s) => s.section);
  const game = useLauncher((s) => s.game);
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const [warnings, setWarnings] = useState<string[] | null>(null);
  const guard = useRef(false);
  const openRef = useRef({ open, modeId: mode.id });
  openRef.current = { open, modeId: mode.id };

  useEffect(() => {
    if (!open) {
      setLoadedFor(null);
      return;
    }
    setWarnings(null);
    setLoadedFor(null);
    const modeId = mode.id;
    const settle = () => {
      if (openRef.current.open && openRef.current.modeId === modeId) setLoadedFor(modeId);
    };
    modsStore.getState().refresh(modeId).then(settle, settle);
  }, [open, mode.id]);

  const install: InstallMods = useCallback(
    async (projects, forced, names) => {
      if (guard.current) return;
      guard.current = true;
      setWarnings(null);
      try {
        const texts = await runInstallMods({ modeId: mode.id, projects, forced, names });
        setWarnings(texts.length > 0 ? texts : null);
      } finally {
        guard.current = false;
      }
    },
    [mode.id],
  );

  const removeFromExplorer = (project: string) => {
    setWarnings(null);
    modsStore
      .getState()
      .remove(mode.id, project)
      .catch((err) => setWarnings([modsErrorText(err)]));
  };

  const ready = loadedFor === mode.id;
  const badges: Record<ModsSection, number> = {
    browse: 0,
    import: 0,
    installed: overview?.installed.length ?? 0,
    pack: overview?.pack?.modCount ?? 0,
  };
  let content;
  if (error) content = <p style={{ color: '#ffb4ad' }}>{error}</p>;
  else if (!ready) content = <p className="text-ink-3">Lecture des mods…</p>;
  else if (section === 'browse') content = <ExplorerSection mode={mode} install={install} onRemove={removeFromExplorer} />;
  else if (section === 'import') content = <ModsImportSection mode={mode} onImport={(p, f) => install(p, f)} />;
  else if (section === 'installed') content = <ModsInstalledSection mode={mode} />;
  else content = <ModsPackSection pack={overview?.pack ?? null} />;

  const running = game?.modeId === mode.id && game.state === 'running';
  return (
    <Modal open={open} onClose={onClose} width={1020} height={690} padded={false} labelledBy={titleId}>
      <header className="flex items-center justify-between border-b border-line px-6 py-4">
        <h2 id={titleId} className="display m-0 text-xl font-bold">{`Mods · ${mode.name}`}</h2>
        <span className="text-sm text-ink-3">{`${mode.minecraft}${overview?.loader ? ` · Fabric ${overview.loader}` : ''}`}</span>
      </header>
      <div className="flex min-h-0 flex-1">
        <div role="tablist" aria-label="Sections" aria-orientation="vertical" className="flex w-[200px] flex-none flex-col gap-1 border-r border-line p-3">
          {SECTIONS.map((s) => (
            <button
              key={s.id}
              type="button"
              role="tab"
              aria-selected={section === s.id}
              className="menu-item justify-between whitespace-nowrap aria-selected:bg-[#fffbeb14] aria-selected:text-ink"
              onClick={() => modsStore.getState().setSection(s.id)}
            >
              <span className="flex items-center gap-3">
                <s.icon size={17} aria-hidden />
                {s.label}
              </span>
              {badges[s.id] > 0 && <span className="rounded-full bg-[#fffbeb1a] px-2 text-xs tabular-nums">{badges[s.id]}</span>}
            </button>
          ))}
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          {overview?.pending && (
            <p role="status" className="mx-5 mt-4 rounded-xl border border-[#e6951366] bg-[#e6951314] px-3 py-2 text-sm" style={{ color: 'var(--brand-amber)' }}>
              {running ? 'Redémarrez le jeu pour prendre en compte vos changements.' : 'Vos changements seront appliqués au prochain lancement du jeu.'}
            </p>
          )}
          {warnings && (
            <div role="alert" className="mx-5 mt-4 flex items-start gap-3 rounded-xl border border-[#e6951366] bg-[#e6951314] px-3 py-2 text-sm" style={{ color: 'var(--brand-amber)' }}>
              <div className="flex flex-1 flex-col gap-1">
                {warnings.map((w) => (
                  <p key={w} className="m-0">
                    {w}
                  </p>
                ))}
              </div>
              <IconButton label="Masquer l'avertissement" className="!h-6 !w-6" onClick={() => setWarnings(null)}>
                <X size={14} aria-hidden />
              </IconButton>
            </div>
          )}
          <div className="min-h-0 flex-1 overflow-y-auto p-5" key={section}>
            {content}
          </div>
        </div>
      </div>
      <footer className="flex items-center justify-between border-t border-line px-6 py-3">
        {/* No counts before this mode's overview is known: zeros would be a wrong answer, not an unknown one. */}
        <span className="text-sm text-ink-3">
          {overview ? footerText(overview) : ''}
        </span>
        <Button size="sm" variant="light" onClick={onClose}>
          Terminé
        </Button>
      </footer>
    </Modal>
  );
}
