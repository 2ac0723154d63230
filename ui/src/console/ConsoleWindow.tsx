import { Copy, Minus, Square, Trash2, X, Copy as Restore } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { LauncherApi } from '../bridge/api';
import { listenTogether } from '../bridge/ipc';
import type { GameLogLine, GameStateEvent } from '../bridge/types';
import { WindowControls } from '../bridge/window';
import { ambientClock, watchAttention } from '../shared/ambient';
import { IconButton } from '../shared/Button';
import { LiveDot } from '../shared/LiveDot';
import { isBusyState } from '../shared/store';
import { STATE_LABELS, appendLines, isFollowing, lineColour, shownLines } from './log';

function StateLabel({ game }: { game: GameStateEvent | null }) {
  const state = game?.state ?? 'stopped';
  const label = STATE_LABELS[state] ?? STATE_LABELS.stopped;
  const code = state === 'stopped' && game?.exitCode !== undefined ? ` · code ${game.exitCode}` : '';
  const colour = state === 'running' ? 'var(--live)' : isBusyState(state) ? 'var(--brand-gold)' : 'var(--ink-3)';
  return (
    <span data-console-state className="flex items-center gap-2 text-sm font-semibold" style={{ color: colour }}>
      {state === 'running' && <LiveDot />}
      {label + code}
    </span>
  );
}

export function ConsoleWindow() {
  const [lines, setLines] = useState<GameLogLine[]>([]);
  const [game, setGame] = useState<GameStateEvent | null>(null);
  const [follow, setFollow] = useState(true);
  const [filter, setFilter] = useState('');
  const [maximized, setMaximized] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => watchAttention(ambientClock), []);

  useEffect(() => {
    let alive = true;
    let gotState = false;
    const readMaximized = () =>
      WindowControls.isMaximized().then(
        (m) => alive && setMaximized(m),
        () => undefined,
      );
    void readMaximized();
    // Kept together: when one cannot be registered, the others are dropped too.
    const subs = listenTogether([
      LauncherApi.onGameLog((batch) => setLines((l) => appendLines(l, batch))),
      LauncherApi.onGameState((e) => {
        if (e.background) return;
        gotState = true;
        setGame(e);
        // Each install, update, verification or launch starts on a clean page.
        if (isBusyState(e.state)) setLines([]);
      }),
      WindowControls.onResized(() => void readMaximized()),
    ]);
    subs.then(
      () =>
        LauncherApi.getGame().then(
          (g) => {
            if (alive && g && !gotState) setGame(g);
          },
          () => undefined,
        ),
      (err) => console.error('event subscription failed', err),
    );
    return () => {
      alive = false;
      subs.then((fns) => fns.forEach((fn) => fn()), () => undefined);
    };
  }, []);

  useLayoutEffect(() => {
    if (follow) end.current?.scrollIntoView({ block: 'end' });
  }, [lines.length, follow]);

  const shown = shownLines(lines, filter);
  const copyAll = () => {
    navigator.clipboard.writeText(lines.map((l) => l.line).join('\n')).catch(() => undefined);
  };
  return (
    <div className="relative flex h-full flex-col bg-bg-0">
      <header data-drag-region className="flex h-[52px] flex-none items-center gap-3 border-b border-line px-4">
        <span className="display text-[17px] font-bold">Console du jeu</span>
        <StateLabel game={game} />
        <span className="flex-1" />
        <div className="search-field h-9 w-56">
          <input id="console-filter" placeholder="Filtrer…" aria-label="Filtrer" value={filter} onChange={(e) => setFilter(e.target.value)} />
        </div>
        <IconButton label="Copier tout" tooltip onClick={copyAll}>
          <Copy size={17} aria-hidden />
        </IconButton>
        <IconButton label="Vider" tooltip onClick={() => setLines([])}>
          <Trash2 size={17} aria-hidden />
        </IconButton>
        <span className="mx-1 h-6 w-px bg-line" />
        <IconButton label="Réduire" onClick={() => WindowControls.minimize().catch(() => undefined)}>
          <Minus size={18} aria-hidden />
        </IconButton>
        <IconButton label={maximized ? 'Restaurer' : 'Agrandir'} onClick={() => WindowControls.toggleMaximize().catch(() => undefined)}>
          {maximized ? <Restore size={15} aria-hidden /> : <Square size={15} aria-hidden />}
        </IconButton>
        <IconButton label="Fermer" danger onClick={() => WindowControls.close().catch(() => undefined)}>
          <X size={18} aria-hidden />
        </IconButton>
      </header>
      <div
        ref={body}
        data-console-body
        className="min-h-0 flex-1 overflow-y-auto px-4 py-3 font-mono text-xs"
        style={{ lineHeight: 1.55, userSelect: 'text', WebkitUserSelect: 'text' }}
        onScroll={(e) => setFollow(isFollowing(e.currentTarget))}
      >
        {shown.length === 0 ? (
          <p className="text-ink-3">{lines.length === 0 ? 'En attente de la sortie du jeu…' : 'Aucune ligne ne correspond au filtre.'}</p>
        ) : (
          shown.map((l, i) => (
            <div key={i} className="whitespace-pre-wrap break-all" style={{ color: lineColour(l) }}>
              {l.line}
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      {!follow && (
        <button
          type="button"
          className="absolute bottom-5 right-6 rounded-full px-4 py-2 text-sm font-bold shadow-lg"
          style={{ background: 'var(--brand-orange)', color: '#120a10' }}
          onClick={() => {
            setFollow(true);
            end.current?.scrollIntoView({ block: 'end' });
          }}
        >
          Suivre la sortie
        </button>
      )}
    </div>
  );
}
