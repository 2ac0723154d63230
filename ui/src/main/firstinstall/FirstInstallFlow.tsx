// The full-window screen that installs a mode for the first time, taking over
// what the player already has in other launchers and modes.

import { ArrowLeft, Check, Circle, LoaderCircle, Search, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { LauncherApi } from '../../bridge/api';
import { resolveModeArt } from '../../bridge/art';
import { describeError } from '../../bridge/errors';
import { stageLabel } from '../../bridge/stages';
import type { GameMode } from '../../bridge/types';
import { Button, IconButton } from '../../shared/Button';
import { formatBytes } from '../../shared/format';
import { useEscapeLayer, useFocusTrap } from '../../shared/layers';
import { canPlay, launcherStore, progressPercent, reportJobError, useLauncher, type TaskState } from '../../shared/store';
import { ImportSourceList, toggled } from '../mods/sections';
import { importItemName, importableModIds } from '../mods/text';
import { OptionsPicker, PackGrid, SelectAllToggle, useImportSources } from '../imports/pickers';
import { IMPORT_KINDS, allImportablePacks, allSourcesLoaded, defaultPackSelection, importableCount, sourceLabel, type ImportKind, type ImportScan } from '../imports/rules';
import { TASK_LABELS, doneSummary, startFirstInstall, type FirstInstallPlan } from './run';

export const KIND_LABELS: Record<ImportKind, string> = { options: 'Réglages', resource: 'Resource packs', shader: 'Shaders', mods: 'Mods' };

const KIND_HINTS = (minecraft: string): Record<ImportKind, string> => ({
  options: 'Touches, son, langue, graphismes.',
  resource: `Cochés : ceux faits pour ${minecraft}.`,
  shader: 'Le shader actif le reste.',
  mods: `Installés dans leur version pour ${minecraft}.`,
});

const NO_INSTALLED: ReadonlySet<string> = new Set();

export function scanHint(scan: ImportScan, kind: ImportKind, minecraft: string): string | null {
  if (kind === 'options') {
    const first = scan.options?.[0];
    return first ? sourceLabel(first.source, first.profile) : null;
  }
  if (kind === 'resource') return scan.resource?.some((p) => p.compat === 'compatible') ? `pour ${minecraft}` : null;
  if (kind === 'mods') {
    if (scan.modsError === 'network') return 'hors ligne';
    return (scan.mods?.length ?? 0) > 0 ? `pour ${minecraft}` : null;
  }
  return null;
}

// The steps before the run; the run itself, and its summary, live in the store.
type Step = 'scan' | ImportKind;

interface FlowState {
  step: Step;
  walk: ImportKind[];
  options: string | null;
  resource: Set<string>;
  shader: Set<string>;
  mods: Set<string>;
  forced: Set<string>;
  defaultsMade: Set<ImportKind>;
}

function fresh(): FlowState {
  return {
    step: 'scan',
    walk: [],
    options: null,
    resource: new Set(),
    shader: new Set(),
    mods: new Set(),
    forced: new Set(),
    defaultsMade: new Set(),
  };
}

function TaskMark({ state }: { state: TaskState }) {
  if (state === 'running') return <LoaderCircle size={18} className="animate-spin" aria-label="En cours" />;
  if (state === 'done') return <Check size={18} style={{ color: 'var(--live)' }} aria-label="Fait" />;
  if (state === 'failed') return <X size={18} style={{ color: '#f07a6b' }} aria-label="Échec" />;
  if (state === 'skipped') return <span aria-label="Sauté">–</span>;
  return <Circle size={8} fill="currentColor" aria-label="En attente" />;
}

function GameProgress() {
  const progress = useLauncher((s) => s.progress);
  const percent = useLauncher(progressPercent);
  if (!progress) return null;
  const right =
    progress.totalBytes > 0
      ? `${formatBytes(progress.doneBytes)} / ${formatBytes(progress.totalBytes)}`
      : progress.totalFiles > 0
        ? `${progress.doneFiles} / ${progress.totalFiles}`
        : '';
  return (
    <div className="mt-2 pl-9">
      <div className="h-1.5 overflow-hidden rounded-full bg-[#fffbeb1a]">
        <div className="h-full rounded-full bg-ink transition-[width]" style={{ width: `${Math.max(2, percent)}%` }} />
      </div>
      <div className="mt-1 flex justify-between text-xs text-ink-3">
        <span>{stageLabel(progress.stage)}</span>
        <span className="tabular-nums">{right}</span>
      </div>
    </div>
  );
}

export function FirstInstallFlow({ open, mode, onClose }: { open: boolean; mode: GameMode; onClose: () => void }) {
  const [st, setSt] = useState<FlowState>(fresh);
  const run = useLauncher((s) => s.installRuns[mode.id]);
  const box = useRef<HTMLDivElement>(null);
  const playable = useLauncher((s) => canPlay(s, mode.id));
  const view = run ? (run.failedTasks === null ? 'run' : 'done') : st.step;
  const { scan } = useImportSources(mode.id, open && !run);

  // Opening after a finished run starts afresh, before the old summary is painted; a run under way is shown as it goes.
  useLayoutEffect(() => {
    if (open) launcherStore.getState().dropInstallRun(mode.id);
  }, [open, mode.id]);

  // Closing loses the scan and the choices; a run started from them goes on in the store.
  useEffect(() => {
    if (!open) setSt(fresh());
  }, [open]);

  // Default choices, once per kind, as each kind arrives.
  useEffect(() => {
    setSt((s) => {
      let next = s;
      for (const kind of IMPORT_KINDS) {
        const list = scan[kind];
        if (list === null || next.defaultsMade.has(kind)) continue;
        next = { ...next, defaultsMade: new Set(next.defaultsMade).add(kind) };
        if (kind === 'options') next.options = scan.options?.[0]?.path ?? null;
        else if (kind === 'resource' || kind === 'shader') next[kind] = defaultPackSelection(scan[kind] ?? []);
      }
      return next;
    });
  }, [scan]);

  const counts = Object.fromEntries(IMPORT_KINDS.map((k) => [k, importableCount(scan, k, NO_INSTALLED)])) as Record<ImportKind, number>;
  const withContent = IMPORT_KINDS.filter((k) => counts[k] > 0);
  const loaded = allSourcesLoaded(scan);

  const startRun = (plan: FirstInstallPlan) => {
    const sources = scan.mods ?? [];
    startFirstInstall(plan, (key) => importItemName(sources, key));
  };

  const planOf = (s: FlowState, imports: boolean): FirstInstallPlan => ({
    modeId: mode.id,
    installGame: true,
    options: imports ? s.options : null,
    resource: imports ? [...s.resource] : [],
    shader: imports ? [...s.shader] : [],
    mods: imports ? [...s.mods] : [],
    forced: imports ? [...s.forced] : [],
  });

  // Nothing to take over: the installation starts by itself.
  useEffect(() => {
    if (open && !run && st.step === 'scan' && loaded && withContent.length === 0) startRun(planOf(st, false));
  });

  const closable = view !== 'run';
  useEscapeLayer(open && closable, onClose);
  useFocusTrap(open, box);
  if (!open) return null;

  const art = resolveModeArt(mode);
  const go = (step: Step) => setSt((s) => ({ ...s, step }));
  let body;

  if (run) {
    if (run.failedTasks === null) {
      body = (
        <div className="w-full max-w-lg">
          <h2 className="display mb-6 text-4xl font-extrabold">Installation</h2>
          <ul aria-label="Progression" className="flex flex-col gap-2">
            {run.tasks.map((t) => {
              const state = run.states[t] ?? 'pending';
              return (
                <li key={t} data-task={t} data-state={state} className="rounded-xl px-4 py-3" style={{ opacity: state === 'pending' ? 0.5 : 1, background: state === 'running' ? '#fffbeb14' : undefined }}>
                  <div className="flex items-center gap-3">
                    <span className="flex w-6 justify-center">
                      <TaskMark state={state} />
                    </span>
                    <span className="flex-1 font-semibold">{TASK_LABELS[t]}</span>
                    {t === 'mods' && state === 'running' && run.modsDetail && <span className="text-sm tabular-nums text-ink-2">{run.modsDetail}</span>}
                  </div>
                  {t === 'game' && state === 'running' && <GameProgress />}
                </li>
              );
            })}
          </ul>
        </div>
      );
    } else {
      const summary = doneSummary({ tasks: run.states, succeeded: run.succeeded, failedTasks: run.failedTasks, lost: run.lost, failedModNames: run.failedMods });
      // Why the game did not install, in the words the mode panel uses for the same error.
      const reason = run.gameError ? describeError(run.gameError) : null;
      body = summary.gameFailed ? (
        <div className="flex flex-col items-center text-center">
          <X size={56} style={{ color: '#f07a6b' }} aria-hidden />
          <h2 className="display mt-3 text-4xl font-extrabold">Pas cette fois.</h2>
          <div role="alert" className="mt-3 flex max-w-xl flex-col items-center gap-1">
            <p className="m-0 text-ink-2">{summary.alerts[0]}</p>
            {reason && (
              <p className="m-0 font-semibold" style={{ color: '#ffb4ad' }} data-reason>
                {reason.title}
              </p>
            )}
            {reason?.detail && (
              <p className="m-0 line-clamp-2 text-xs text-ink-3" title={reason.detail}>
                {reason.detail}
              </p>
            )}
          </div>
          <Button size="xl" className="mt-8" onClick={onClose}>
            Fermer
          </Button>
        </div>
      ) : (
        <div className="flex flex-col items-center text-center">
          <Check size={56} style={{ color: 'var(--live)' }} aria-hidden />
          <h2 className="display mt-3 text-4xl font-extrabold">C'est prêt.</h2>
          <p className="mt-3 text-lg text-ink-2" data-summary>
            {summary.line}
          </p>
          {summary.alerts.length > 0 && (
            <div role="alert" className="mt-3 flex flex-col gap-1 text-sm" style={{ color: 'var(--brand-amber)' }}>
              {summary.alerts.map((a) => (
                <p key={a} className="m-0">
                  {a}
                </p>
              ))}
            </div>
          )}
          <div className="mt-8 flex items-center gap-3">
            <Button
              variant="light"
              size="xl"
              disabled={!playable}
              onClick={() => {
                onClose();
                LauncherApi.play(mode.id).catch((err) => reportJobError(launcherStore, mode.id, err));
              }}
            >
              Jouer
            </Button>
            <Button onClick={onClose}>Fermer</Button>
          </div>
        </div>
      );
    }
  } else if (st.step === 'scan') {
    const title = !loaded ? 'On regarde ce que tu as déjà' : withContent.length > 0 ? 'Tes affaires sont là.' : 'Rien à reprendre.';
    body = (
      <div className="flex flex-col items-center text-center">
        <Search size={40} className={loaded ? '' : 'animate-pulse'} aria-hidden />
        <h2 className="display mt-4 text-4xl font-extrabold">{title}</h2>
        <ul aria-label="Ce qui a été trouvé" className="mt-8 grid w-full max-w-3xl grid-cols-4 gap-3">
          {IMPORT_KINDS.map((k) => {
            const arrived = scan[k] !== null;
            const hint = scanHint(scan, k, mode.minecraft);
            const showHint = arrived && hint && (counts[k] > 0 || (k === 'mods' && scan.modsError === 'network'));
            return (
              <li key={k} className="onb-tile flex flex-col items-start gap-1 p-4 text-left" data-empty={arrived && counts[k] === 0 ? '' : undefined} data-kind={k}>
                <span className="text-sm text-ink-2">{KIND_LABELS[k]}</span>
                {arrived ? (
                  <span className="display text-3xl font-extrabold tabular-nums">{counts[k] === 0 ? '–' : counts[k]}</span>
                ) : (
                  <span className="onb-shimmer h-9 w-12 rounded-md" aria-label="Recherche" />
                )}
                <span className="h-4 text-xs text-ink-3">{showHint ? hint : ''}</span>
              </li>
            );
          })}
        </ul>
        {loaded && withContent.length > 0 && (
          <div className="mt-10 flex flex-col items-center gap-4">
            <div className="flex gap-3">
              <Button variant="light" size="xl" onClick={() => startRun(planOf(st, true))}>
                Tout reprendre
              </Button>
              <Button size="xl" onClick={() => setSt((s) => ({ ...s, walk: withContent, step: withContent[0] }))}>
                Choisir
              </Button>
            </div>
            <button type="button" className="news-link text-sm" onClick={() => startRun(planOf(st, false))}>
              Partir de zéro
            </button>
          </div>
        )}
      </div>
    );
  } else {
    const kind = st.step;
    const i = st.walk.indexOf(kind);
    const n = st.walk.length;
    const last = i === n - 1;
    const next = (s: FlowState) => {
      if (!last) return setSt({ ...s, step: st.walk[i + 1] });
      setSt(s);
      startRun(planOf(s, true));
    };
    const skip = () => {
      const cleared =
        kind === 'options' ? { options: null } : kind === 'mods' ? { mods: new Set<string>(), forced: new Set<string>() } : { [kind]: new Set<string>() };
      next({ ...st, ...cleared });
    };
    const selection = kind === 'options' ? 0 : st[kind].size;
    body = (
      <div className="flex h-full w-full max-w-4xl flex-col">
        <div className="mb-4 flex items-center gap-3">
          <IconButton label="Retour" onClick={() => go(i === 0 ? 'scan' : st.walk[i - 1])}>
            <ArrowLeft size={18} aria-hidden />
          </IconButton>
          <div className="flex gap-1.5">
            {st.walk.map((k, j) => (
              <span
                key={k}
                aria-label={`Étape ${j + 1} sur ${n}`}
                aria-current={j === i ? 'step' : undefined}
                className="h-2 rounded-full bg-ink transition-[width]"
                style={{ width: j === i ? 26 : 8, opacity: j === i ? 1 : 0.4 }}
              />
            ))}
          </div>
        </div>
        <div className="mb-4 flex items-end gap-4">
          <div className="flex-1">
            <h2 className="display m-0 text-3xl font-extrabold">{KIND_LABELS[kind]}</h2>
            <p className="mt-1 text-ink-2">{KIND_HINTS(mode.minecraft)[kind]}</p>
          </div>
          {kind !== 'options' && counts[kind] > 0 && (
            <SelectAllToggle
              chosen={selection}
              total={counts[kind]}
              onNone={() => setSt((s) => ({ ...s, [kind]: new Set() }))}
              onAll={() =>
                setSt((s) => ({
                  ...s,
                  [kind]: kind === 'mods' ? importableModIds(scan.mods ?? [], NO_INSTALLED) : allImportablePacks(scan[kind] ?? []),
                }))
              }
            />
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto rounded-2xl bg-[#0000002e] p-4">
          {kind === 'options' ? (
            <OptionsPicker files={scan.options ?? []} chosen={st.options} onChoose={(p) => setSt((s) => ({ ...s, options: p }))} />
          ) : kind === 'mods' ? (
            <ImportSourceList
              sources={scan.mods ?? []}
              minecraft={mode.minecraft}
              installed={NO_INSTALLED}
              selected={st.mods}
              forced={st.forced}
              working={null}
              emptySources="hide"
              onToggleMod={(p) => setSt((s) => ({ ...s, mods: toggled(s.mods, p) }))}
              onToggleJar={(p) => setSt((s) => ({ ...s, forced: toggled(s.forced, p) }))}
            />
          ) : (
            <PackGrid packs={scan[kind] ?? []} minecraft={mode.minecraft} selected={st[kind]} onToggle={(p) => setSt((s) => ({ ...s, [kind]: toggled(s[kind], p) }))} />
          )}
        </div>
        <div className="mt-4 flex justify-end gap-3">
          <Button onClick={skip}>Passer</Button>
          <Button variant="light" onClick={() => next(st)}>
            {last ? 'Installer' : 'Continuer'}
          </Button>
        </div>
      </div>
    );
  }

  return createPortal(
    <div
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-label={`Installer ${mode.name}`}
      tabIndex={-1}
      className="fixed inset-0 z-50 flex flex-col outline-none"
      style={{
        background: `radial-gradient(circle at 30% 0%, color-mix(in srgb, ${mode.accent} 55%, #120a10) 0%, #120a10 70%), #120a10`,
        ['--accent' as string]: mode.accent,
      }}
    >
      <header className="flex items-center gap-3 px-8 py-5">
        {art.icon && <img src={art.icon} alt="" width={36} height={36} className="rounded-lg" onError={(e) => (e.currentTarget.style.display = 'none')} />}
        <span className="display flex-1 text-xl font-bold">{mode.name}</span>
        {view === 'run' ? (
          <button type="button" className="news-link text-sm" onClick={onClose}>
            Continuer en arrière-plan
          </button>
        ) : (
          <IconButton label="Fermer" onClick={onClose}>
            <X size={18} aria-hidden />
          </IconButton>
        )}
      </header>
      <div className="flex min-h-0 flex-1 items-center justify-center px-10 pb-10">{body}</div>
    </div>,
    document.body,
  );
}
