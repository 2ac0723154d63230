// The news panel of a mode: a side panel with the posts by type and the
// reading view of one post, its pictures and its Markdown.

import { AnimatePresence, motion } from 'motion/react';
import { ChevronLeft, X } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import Markdown, { type Components } from 'react-markdown';
import remarkBreaks from 'remark-breaks';
import { LauncherApi } from '../../bridge/api';
import { resolveModeArt } from '../../bridge/art';
import type { GameMode, NewsItem } from '../../bridge/types';
import { Button, IconButton } from '../../shared/Button';
import { Veil, usePresentLayer } from '../../shared/Veil';
import { isUnreadNews, newsDateTime, newsKindLabel, newsTitle, postPictures, relativeAge } from './model';
import { NewsThumb } from './NewsTiles';

export type NewsTab = 'all' | 'news' | 'changelog';

const TABS: { id: NewsTab; label: string }[] = [
  { id: 'all', label: 'Tout' },
  { id: 'news', label: 'Annonces' },
  { id: 'changelog', label: 'Mises à jour' },
];

function inTab(item: NewsItem, tab: NewsTab): boolean {
  return tab === 'all' || item.category === tab;
}

const openLink = (url: string) => {
  // A link the backend's policy refuses stays closed without a word.
  LauncherApi.openExternal(url).catch(() => undefined);
};

// Only https links open, in the player's browser through the backend; any
// other target (http, mailto, or one the renderer's URL filter emptied) is text.
const MARKDOWN_COMPONENTS: Components = {
  a: ({ href, children }) =>
    href?.startsWith('https://') ? (
      <button type="button" className="news-link" title={href} onClick={() => openLink(href)}>
        {children}
      </button>
    ) : (
      <span>{children}</span>
    ),
};

/** A post's content: CommonMark with raw HTML and pictures dropped, a line break kept as one. */
export function NewsMarkdown({ content }: { content: string }) {
  return (
    <div className="news-md">
      <Markdown skipHtml remarkPlugins={[remarkBreaks]} disallowedElements={['img']} components={MARKDOWN_COMPONENTS}>
        {content}
      </Markdown>
    </div>
  );
}

function PostPictures({ item }: { item: NewsItem }) {
  const pictures = postPictures(item);
  const [current, setCurrent] = useState(0);
  const [failed, setFailed] = useState<ReadonlySet<number>>(new Set());
  const picture = pictures[current];
  if (!picture || failed.has(current)) return null;
  const fail = (i: number) => setFailed((f) => new Set(f).add(i));
  return (
    <figure className="m-0 mb-5">
      <div className="flex justify-center overflow-hidden rounded-xl bg-[#0000004d]">
        <img
          key={picture.url}
          src={picture.url}
          alt=""
          width={picture.width || undefined}
          height={picture.height || undefined}
          className="block h-auto max-w-full"
          style={{ maxHeight: 340, width: 'auto', aspectRatio: picture.width && picture.height ? `${picture.width} / ${picture.height}` : undefined }}
          onError={() => fail(current)}
        />
      </div>
      {pictures.length > 1 && (
        <div className="mt-2 flex flex-wrap gap-2">
          {pictures.map((p, i) =>
            failed.has(i) ? null : (
              <button
                key={`${i}:${p.url}`}
                type="button"
                aria-label={`Image ${i + 1} sur ${pictures.length}`}
                aria-pressed={i === current}
                className="h-11 w-16 overflow-hidden rounded-md border-2"
                style={{ borderColor: i === current ? 'var(--accent)' : 'transparent' }}
                onClick={() => setCurrent(i)}
              >
                <img src={p.url} alt="" loading="lazy" className="h-full w-full object-cover" onError={() => fail(i)} />
              </button>
            ),
          )}
        </div>
      )}
    </figure>
  );
}

function PostView({ item, back }: { item: NewsItem; back: () => void }) {
  const now = Date.now();
  const title = newsTitle(item, now);
  return (
    <div className="flex h-full flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto px-6 pt-2 pb-6">
        <button type="button" className="news-link mb-4 inline-flex items-center gap-1 text-sm" onClick={back}>
          <ChevronLeft size={16} aria-hidden />
          Toutes les actualités
        </button>
        <PostPictures key={item.id} item={item} />
        <div className="text-xs text-ink-3">
          <span className="font-semibold" style={{ color: 'var(--accent)' }}>
            {newsKindLabel(item)}
          </span>{' '}
          · {newsDateTime(item.publishedAt, now)}
          {item.editedAt && <span title={`Modifié le ${newsDateTime(item.editedAt, now)}`}>, modifié</span>}
        </div>
        <h3 className="display mt-1 mb-3 text-2xl leading-tight font-bold">{title}</h3>
        {item.content.trim() !== '' && <NewsMarkdown content={item.content} />}
      </div>
      {item.url && (
        <div className="flex justify-end border-t border-line px-6 py-3">
          <Button size="sm" onClick={() => openLink(item.url as string)}>
            Voir sur Discord
          </Button>
        </div>
      )}
    </div>
  );
}

function ListRow({ item, mode, unread, now, open }: { item: NewsItem; mode: GameMode; unread: boolean; now: number; open: () => void }) {
  const title = newsTitle(item, now);
  const excerpt = item.excerpt.trim();
  return (
    <button type="button" className="news-row w-full text-left" data-unread={unread || undefined} data-news-id={item.id} onClick={open}>
      <span className="relative flex-none overflow-hidden rounded-lg" style={{ width: 116, height: 72 }}>
        <NewsThumb item={item} mode={mode} iconSize={13} />
      </span>
      <span className="min-w-0 flex-1">
        <span className="flex items-center gap-2 text-[11px] font-semibold tracking-wider uppercase">
          {unread && <span style={{ color: 'var(--accent)' }}>Nouveau</span>}
          <span style={{ color: 'var(--accent)' }}>{newsKindLabel(item)}</span>
          <span className="ml-auto font-normal tracking-normal text-ink-3 normal-case">{relativeAge(item.publishedAt, now)}</span>
        </span>
        <span className={`mt-0.5 line-clamp-2 font-semibold ${unread ? 'text-ink' : 'text-ink-2'}`}>{title}</span>
        {excerpt && excerpt !== title && <span className="mt-0.5 line-clamp-2 text-sm text-ink-3">{excerpt}</span>}
      </span>
    </button>
  );
}

function ListView(props: { mode: GameMode; items: NewsItem[]; read: ReadonlySet<string>; tab: NewsTab; setTab: (t: NewsTab) => void; openPost: (id: string) => void }) {
  const { mode, items, read, tab, setTab, openPost } = props;
  const now = Date.now();
  const shown = items.filter((i) => inTab(i, tab));
  return (
    <div className="flex h-full flex-col">
      <div role="tablist" aria-label="Type de publication" className="flex gap-1 px-6 pb-3">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            className={`rounded-full px-3 py-1 text-sm font-semibold ${tab === t.id ? 'bg-glass-hi text-ink' : 'text-ink-3 hover:text-ink'}`}
            style={tab === t.id ? { boxShadow: 'inset 0 0 0 1px var(--accent)' } : undefined}
            onClick={() => setTab(t.id)}
          >
            {t.label} <span className="tabular-nums opacity-70">{items.filter((i) => inTab(i, t.id)).length}</span>
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 pb-4">
        {shown.length === 0 ? (
          <p className="px-3 py-6 text-ink-3">Rien de publié ici pour l'instant.</p>
        ) : (
          shown.map((item) => <ListRow key={item.id} item={item} mode={mode} unread={isUnreadNews(item, read, now)} now={now} open={() => openPost(item.id)} />)
        )}
      </div>
    </div>
  );
}

const SLIDE = { duration: 0.3, ease: [0.22, 1, 0.36, 1] } as const;

function Slide({ from, children }: { from: 1 | -1; children: ReactNode }) {
  return (
    <motion.div
      className="absolute inset-0"
      initial={{ x: 48 * from, opacity: 0 }}
      animate={{ x: 0, opacity: 1 }}
      exit={{ x: -48 * from, opacity: 0 }}
      transition={SLIDE}
    >
      {children}
    </motion.div>
  );
}

export interface NewsPanelProps {
  open: boolean;
  mode: GameMode;
  items: NewsItem[];
  read: ReadonlySet<string>;
  postId: string | null;
  /** Opens a post (marking it read is the caller's), or the list with null. */
  openPost: (id: string | null) => void;
  tab: NewsTab;
  setTab: (tab: NewsTab) => void;
  close: () => void;
}

function PanelFrame({ mode, items, read, postId, openPost, tab, setTab, close }: Omit<NewsPanelProps, 'open'>) {
  const box = useRef<HTMLDivElement>(null);
  const post = postId === null ? undefined : items.find((i) => i.id === postId);
  // Escape steps back from a post to the list, and closes from the list.
  usePresentLayer(box, () => (post ? openPost(null) : close()));
  const art = resolveModeArt(mode);
  const [iconFailed, setIconFailed] = useState(false);
  return (
    <Veil background="rgba(8, 4, 8, 0.3)" onPressOutside={close}>
      <motion.div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={`Actualités de ${mode.name}`}
        tabIndex={-1}
        className="glass absolute right-4 flex flex-col overflow-hidden outline-none"
        style={{
          top: 62,
          bottom: 16,
          width: 'min(580px, calc(100vw - 32px))',
          borderRadius: 20,
          background: 'rgba(20, 10, 18, 0.95)',
          boxShadow: 'var(--shadow)',
          ['--accent' as string]: mode.accent,
          ['--accent-glow' as string]: `${mode.accent}99`,
        }}
        initial={{ x: 72, opacity: 0 }}
        animate={{ x: 0, opacity: 1 }}
        exit={{ x: 72, opacity: 0 }}
        transition={{ type: 'spring', stiffness: 320, damping: 32 }}
      >
        <header className="flex items-center gap-3 px-6 pt-5 pb-4">
          {art.icon && !iconFailed && <img src={art.icon} alt="" width={40} height={40} className="rounded-xl" onError={() => setIconFailed(true)} />}
          <div className="min-w-0 flex-1">
            <h2 className="display m-0 text-xl leading-tight font-bold">Actualités</h2>
            <div className="truncate text-sm text-ink-3">{mode.name}</div>
          </div>
          <IconButton label="Fermer les actualités" onClick={close}>
            <X size={18} aria-hidden />
          </IconButton>
        </header>
        <div className="relative min-h-0 flex-1 overflow-hidden">
          <AnimatePresence initial={false}>
            {post ? (
              <Slide key={`post:${post.id}`} from={1}>
                <PostView item={post} back={() => openPost(null)} />
              </Slide>
            ) : (
              <Slide key="list" from={-1}>
                <ListView mode={mode} items={items} read={read} tab={tab} setTab={setTab} openPost={openPost} />
              </Slide>
            )}
          </AnimatePresence>
        </div>
      </motion.div>
    </Veil>
  );
}

/** The panel, rendered above the window into the document body while open. */
export function NewsPanel({ open, ...rest }: NewsPanelProps) {
  return createPortal(<AnimatePresence>{open && <PanelFrame {...rest} />}</AnimatePresence>, document.body);
}
