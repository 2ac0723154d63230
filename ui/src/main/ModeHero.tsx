import { AnimatePresence, motion } from 'motion/react';
import { Blocks, Check, Clock, Download, Hourglass, LoaderCircle, Play, Power, RefreshCw, Square, Wrench, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { LauncherApi } from '../bridge/api';
import { resolveModeArt } from '../bridge/art';
import { describeError } from '../bridge/errors';
import { stageLabel } from '../bridge/stages';
import type { CommandError, GameMode, NewsItem } from '../bridge/types';
import { Button, IconButton } from '../shared/Button';
import { formatBytes, formatPlaytime } from '../shared/format';
import { Veil, usePresentLayer } from '../shared/Veil';
import { activeAccount, launcherStore, reportJobError, selectedMode, useLauncher } from '../shared/store';
import { FirstInstallFlow } from './firstinstall/FirstInstallFlow';
import { ModeMenu } from './ModeMenu';
import { ModsDialog } from './mods/ModsDialog';
import { useModeNews } from './page';
import { playButtonModel } from './play';
import { trailerEmbedUrl, trailerThumbnails, trailerWatchUrl, videoId } from './trailer';
import { isUnreadNews, newsTileCount } from './news/model';
import { NewsPanel, type NewsTab } from './news/NewsPanel';
import { AllNewsTile, NewsTile } from './news/NewsTiles';
import { markNewsRead, useNewsRead } from './news/read';

const FRESH_UPDATE_MS = 4000;

function PlayButton({ mode }: { mode: GameMode }) {
  const inFlightRef = useRef(false);
  const [inFlight, setInFlight] = useState(false);
  // Compared field by field: the selector builds a new object each time.
  const model = useLauncher(useShallow((s) => playButtonModel(s, mode, inFlight)));
  const run = (call: () => Promise<unknown>) => {
    // A second click before the first call returned is refused at once.
    if (inFlightRef.current) return;
    inFlightRef.current = true;
    setInFlight(true);
    call()
      .catch((err) => reportJobError(launcherStore, mode.id, err))
      .finally(() => {
        inFlightRef.current = false;
        setInFlight(false);
      });
  };
  const [flowOpen, setFlowOpen] = useState(false);
  const onClick = () => {
    if (model.action === 'stop') run(() => LauncherApi.stopGame());
    else if (model.action === 'install' || model.action === 'reopen') setFlowOpen(true);
    else if (model.action === 'update') run(() => LauncherApi.install(mode.id));
    else if (model.action === 'play') run(() => LauncherApi.play(mode.id));
  };
  const icon = {
    soon: <Hourglass size={22} aria-hidden />,
    stop: <Square size={20} fill="currentColor" aria-hidden />,
    install: <Download size={22} aria-hidden />,
    update: <RefreshCw size={22} aria-hidden />,
    play: <Play size={22} fill="currentColor" aria-hidden />,
    busy: null,
  }[model.kind];
  const button =
    model.kind === 'busy' ? (
      <Button
        variant="primary"
        size="xl"
        disabled={!model.enabled}
        onClick={onClick}
        className="min-w-[260px]"
        style={{ filter: 'none' }}
        data-play-button={model.kind}
      >
        <motion.span
          aria-hidden
          className="absolute inset-y-0 left-0 bg-[#ffffff40]"
          animate={{ width: `${Math.max(3, model.percent)}%` }}
          transition={{ duration: 0.35 }}
        />
        <LoaderCircle size={22} className="relative animate-spin" aria-hidden />
        <span className="relative tabular-nums">{model.label}</span>
      </Button>
    ) : (
      <Button
        variant={model.kind === 'stop' ? 'danger' : 'primary'}
        size="xl"
        sheen={model.kind === 'install' || model.kind === 'update' || model.kind === 'play'}
        disabled={!model.enabled}
        onClick={onClick}
        data-play-button={model.kind}
      >
        {icon}
        {model.label}
      </Button>
    );
  return (
    <>
      {button}
      {/* The run itself lives in the store: closing the flow, or selecting another mode, leaves it going. */}
      <FirstInstallFlow open={flowOpen} mode={mode} onClose={() => setFlowOpen(false)} />
    </>
  );
}

function ModsButton({ mode }: { mode: GameMode }) {
  const state = useLauncher((s) => s.installStatus[mode.id]?.state);
  const [open, setOpen] = useState(false);
  if (state !== 'ready' && state !== 'updateAvailable') return null;
  return (
    <>
      <Button size="xl" onClick={() => setOpen(true)}>
        <Blocks size={22} aria-hidden />
        Mods
      </Button>
      <ModsDialog open={open} mode={mode} onClose={() => setOpen(false)} />
    </>
  );
}

function ErrorNotice({ error }: { error: CommandError }) {
  const { title, detail } = describeError(error);
  return (
    <div role="alert" className="min-w-0">
      <div className="font-semibold" style={{ color: '#ffb4ad' }}>
        {title}
      </div>
      {detail && (
        <div className="line-clamp-2 text-xs text-ink-3" title={detail}>
          {detail}
        </div>
      )}
      {error.code === 'game_crashed' && (
        <button type="button" className="news-link mt-1 text-sm" onClick={() => LauncherApi.openConsole().catch(() => undefined)}>
          Ouvrir la console
        </button>
      )}
    </div>
  );
}

function StatusLine({ mode }: { mode: GameMode }) {
  const game = useLauncher((s) => (s.game?.modeId === mode.id ? s.game : null));
  const progress = useLauncher((s) => s.progress);
  const jobError = useLauncher((s) => s.jobErrors[mode.id]);
  const install = useLauncher((s) => s.installStatus[mode.id]);
  const updateError = useLauncher((s) => s.lastUpdate[mode.id]?.error ?? null);
  const account = useLauncher(activeAccount);
  const server = useLauncher((s) => s.serverState[mode.id]);

  let content: React.ReactNode = null;
  if (game && game.state !== 'stopped' && game.state !== 'running' && progress) {
    const second =
      progress.totalBytes > 0
        ? `${formatBytes(progress.doneBytes)} sur ${formatBytes(progress.totalBytes)}`
        : progress.totalFiles > 0
          ? `${progress.doneFiles} fichiers sur ${progress.totalFiles}`
          : 'Connexion aux serveurs Mojang…';
    content = (
      <div>
        <div className="font-semibold">{stageLabel(progress.stage)}</div>
        <div className="text-sm tabular-nums text-ink-3">{second}</div>
      </div>
    );
  } else if (game?.state === 'stopped' && game.error) {
    content = <ErrorNotice error={game.error} />;
  } else if (jobError) {
    content = <ErrorNotice error={jobError} />;
  } else if (install?.state === 'updateAvailable' && updateError) {
    content = <ErrorNotice error={updateError} />;
  } else if (!account) {
    content = <span className="text-ink-2">Ajoute un compte pour jouer.</span>;
  } else if (!mode.accounts.includes(account.kind)) {
    content = <span className="text-ink-2">Ce serveur demande un compte Microsoft.</span>;
  } else if (server === 'maintenance') {
    content = (
      <span className="flex items-center gap-2" style={{ color: 'var(--brand-amber)' }}>
        <Wrench size={16} aria-hidden />
        Serveur en maintenance
      </span>
    );
  } else if (server === 'offline') {
    content = (
      <span className="flex items-center gap-2 text-ink-2">
        <Power size={16} aria-hidden />
        Serveur hors ligne
      </span>
    );
  }
  return (
    <div className="min-w-0 max-w-[380px]" data-status-line>
      {content}
    </div>
  );
}

function InfoLine({ mode }: { mode: GameMode }) {
  const playtime = useLauncher((s) => s.playtime[mode.id] ?? 0);
  const background = useLauncher((s) => (s.backgroundUpdate?.modeId === mode.id ? s.backgroundUpdate.percent : null));
  const last = useLauncher((s) => s.lastUpdate[mode.id]);
  const [, setTick] = useState(0);
  // "À jour" only in the seconds after a clean end, so never for a mode selected later.
  const fresh = !!last && last.error === null && Date.now() - last.at < FRESH_UPDATE_MS;
  useEffect(() => {
    if (!fresh || !last) return;
    const t = setTimeout(() => setTick((n) => n + 1), FRESH_UPDATE_MS - (Date.now() - last.at));
    return () => clearTimeout(t);
  }, [fresh, last]);
  const fade = { initial: { opacity: 0 }, animate: { opacity: 1 }, exit: { opacity: 0 }, transition: { duration: 0.28 } };
  const updateText =
    background !== null ? (
      <motion.span key="bg" {...fade}>{`Mise à jour en arrière-plan · ${background} %`}</motion.span>
    ) : fresh ? (
      <motion.span key="fresh" {...fade} className="flex items-center gap-1.5" style={{ color: 'var(--live)' }}>
        <Check size={15} aria-hidden />À jour
      </motion.span>
    ) : null;
  return (
    <div className="mt-4 flex h-6 items-center gap-2 text-sm text-ink-2">
      <AnimatePresence initial={false}>
        {playtime > 0 && (
          <motion.span key="time" {...fade} className="flex items-center gap-1.5">
            <Clock size={15} aria-hidden />
            {formatPlaytime(playtime)}
          </motion.span>
        )}
        {playtime > 0 && updateText && (
          <motion.span key="sep" {...fade} aria-hidden>
            ·
          </motion.span>
        )}
        {updateText}
      </AnimatePresence>
    </div>
  );
}

function TrailerThumb({ id }: { id: string }) {
  const [step, setStep] = useState(0);
  const src = trailerThumbnails(id)[step];
  if (!src) return null;
  const next = () => setStep((s) => s + 1);
  return (
    <img
      src={src}
      alt=""
      className="media-img"
      onError={next}
      // The service answers a missing picture with a 120-pixel placeholder.
      onLoad={(e) => {
        if (e.currentTarget.naturalWidth <= 120) next();
      }}
    />
  );
}

function TrailerOverlay({ mode, id, onClose }: { mode: GameMode; id: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  usePresentLayer(box, onClose);
  return (
    <Veil background="#08040899" blur={10} onPressOutside={onClose}>
      <div ref={box} tabIndex={-1} className="flex flex-col gap-3 outline-none" style={{ width: 'min(1100px, 86vw)' }}>
        <div className="flex items-center justify-between">
          <span className="display text-xl font-bold">{mode.name}</span>
          <IconButton label="Fermer la bande-annonce" title="Fermer (Échap)" onClick={onClose}>
            <X size={18} aria-hidden />
          </IconButton>
        </div>
        <div className="relative w-full overflow-hidden rounded-2xl" style={{ aspectRatio: '16 / 9', background: '#000' }}>
          <iframe
            className="absolute inset-0 h-full w-full"
            src={trailerEmbedUrl(id)}
            allow="autoplay; encrypted-media; picture-in-picture; fullscreen"
            allowFullScreen
            referrerPolicy="strict-origin-when-cross-origin"
            title={`Bande-annonce de ${mode.name}`}
          />
        </div>
        <button
          type="button"
          className="news-link self-start text-sm"
          onClick={() => LauncherApi.openExternal(trailerWatchUrl(id)).catch(() => undefined)}
        >
          Regarder sur YouTube
        </button>
      </div>
    </Veil>
  );
}

const NOW_REFRESH_MS = 60_000;

/** The current time, renewed every minute: the media row's clock for ages and unread marks. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), NOW_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return now;
}

const NO_ITEMS: NewsItem[] = [];

function MediaRow({ mode, trailer }: { mode: GameMode; trailer: string | undefined }) {
  const news = useModeNews(mode.id);
  const read = useNewsRead();
  const now = useMinuteClock();
  const [overlay, setOverlay] = useState(false);
  const [panel, setPanel] = useState<{ open: boolean; postId: string | null }>({ open: false, postId: null });
  // The panel's tab lasts as long as this mode stays selected (the row is renewed per mode).
  const [tab, setTab] = useState<NewsTab>('all');
  // The row is rendered only once it has something to show (news may arrive after mount):
  // the observer follows the element itself, not the first render.
  const [row, setRow] = useState<HTMLDivElement | null>(null);
  const [width, setWidth] = useState(1200);
  useLayoutEffect(() => {
    if (!row) return;
    const ro = new ResizeObserver(() => setWidth(row.clientWidth));
    ro.observe(row);
    return () => ro.disconnect();
  }, [row]);
  // An answer not marked synced counts as no news at all.
  const items = news?.synced === true ? news.items : NO_ITEMS;
  const tiles = items.length > 0 ? items.slice(0, newsTileCount(items.length, width, Boolean(trailer))) : NO_ITEMS;
  const openPost = useCallback((postId: string | null) => {
    if (postId !== null) markNewsRead(postId);
    setPanel({ open: true, postId });
  }, []);
  const closePanel = useCallback(() => setPanel((p) => ({ ...p, open: false })), []);
  if (!trailer && tiles.length === 0) return null;
  const id = trailer ? videoId(trailer) : '';
  return (
    <motion.div
      ref={setRow}
      className="media-row mt-6"
      style={tiles.length === 0 ? { maxWidth: 420 } : undefined}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.45 }}
    >
      {trailer && (
        <button type="button" className="trailer-tile" style={{ minWidth: 240, flex: '1.5 1 0' }} aria-label={`Lire la bande-annonce de ${mode.name}`} onClick={() => setOverlay(true)}>
          <TrailerThumb id={id} />
          <span className="media-veil" />
          <span className="trailer-play">
            <Play size={20} fill="currentColor" aria-hidden />
          </span>
          <span className="media-meta text-left">
            <span className="block text-[11px] uppercase tracking-wider text-ink-2">Vidéo</span>
            <span className="media-title block">Bande-annonce</span>
          </span>
        </button>
      )}
      {tiles.map((item) => (
        <NewsTile key={item.id} item={item} mode={mode} unread={isUnreadNews(item, read, now)} now={now} open={() => openPost(item.id)} />
      ))}
      {tiles.length > 0 && <AllNewsTile mode={mode} items={items} now={now} open={() => openPost(null)} />}
      <NewsPanel
        open={panel.open}
        mode={mode}
        items={items}
        read={read}
        postId={panel.postId}
        openPost={openPost}
        tab={tab}
        setTab={setTab}
        close={closePanel}
      />
      <AnimatePresence>{overlay && <TrailerOverlay mode={mode} id={id} onClose={() => setOverlay(false)} />}</AnimatePresence>
    </motion.div>
  );
}

function Header({ mode }: { mode: GameMode }) {
  const art = resolveModeArt(mode);
  const [failedLogo, setFailedLogo] = useState<string | null>(null);
  const showLogo = art.logo && failedLogo !== art.logo;
  return (
    <AnimatePresence mode="wait" initial={false}>
      <motion.div key={mode.id} initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.2 }}>
        {showLogo ? (
          <img src={art.logo} alt={mode.name} style={{ height: art.logoHeight || 120 }} onError={() => setFailedLogo(art.logo ?? null)} />
        ) : (
          <div className="flex items-center gap-5">
            {art.icon && <img src={art.icon} alt="" width={88} height={88} className="rounded-2xl" onError={(e) => (e.currentTarget.style.display = 'none')} />}
            <h1 className="display m-0 text-6xl font-extrabold leading-none tracking-tight">{mode.name}</h1>
          </div>
        )}
      </motion.div>
    </AnimatePresence>
  );
}

export function ModeHero({ intro }: { intro: boolean }) {
  const mode = useLauncher(selectedMode);
  if (!mode) return <div className="flex-1" />;
  const art = resolveModeArt(mode);
  return (
    <motion.section
      aria-label={mode.name}
      className="flex min-w-0 flex-1 flex-col justify-end px-10 pb-12"
      style={{ ['--accent' as string]: mode.accent, ['--accent-glow' as string]: `${mode.accent}99` }}
      initial={intro ? { opacity: 0, y: 24 } : false}
      animate={{ opacity: 1, y: 0 }}
      transition={{ delay: intro ? 0.85 : 0, duration: 0.8 }}
    >
      <Header mode={mode} />
      <p className="mt-3 max-w-xl text-lg text-ink-2">{mode.tagline}</p>
      <InfoLine key={`info:${mode.id}`} mode={mode} />
      <MediaRow key={`media:${mode.id}`} mode={mode} trailer={art.trailer} />
      <div className="mt-8 flex items-center gap-5">
        <ModeMenu key={`menu:${mode.id}`} mode={mode} />
        <PlayButton key={`play:${mode.id}`} mode={mode} />
        <ModsButton key={`mods:${mode.id}`} mode={mode} />
        <StatusLine mode={mode} />
      </div>
    </motion.section>
  );
}
