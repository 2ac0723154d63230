// The news tiles of the media row, the all-news tile, and the picture frame
// that the tiles and the panel's rows share.

import { ArrowRight, CalendarDays, Clapperboard, Gift, Megaphone, ScrollText, type LucideIcon } from 'lucide-react';
import { useState } from 'react';
import { DEFAULT_ART, resolveModeArt } from '../../bridge/art';
import type { GameMode, NewsItem } from '../../bridge/types';
import { cropPoint, isUnreadNews, newsKindLabel, newsKindOf, newsTitle, relativeAge, type NewsKind } from './model';
import { useNewsRead } from './read';

const KIND_ICONS: Record<NewsKind, LucideIcon> = {
  update: ScrollText,
  announcement: Megaphone,
  event: CalendarDays,
  giveaway: Gift,
  teaser: Clapperboard,
};

/** The mode's backdrop standing in for a post without a picture, cropped around the post's own point. */
function ArtStandIn({ item, mode }: { item: NewsItem; mode: GameMode }) {
  const art = resolveModeArt(mode);
  if (art.backdrop.kind === 'image') {
    const { x, y } = cropPoint(item.id);
    return (
      <img
        src={art.backdrop.src}
        alt=""
        className="media-img"
        style={{ filter: 'blur(3px) saturate(0.8) brightness(0.5)', transform: 'scale(1.5)', transformOrigin: `${x}% ${y}%` }}
      />
    );
  }
  const [base, glow] = art.tint.length >= 2 ? art.tint : DEFAULT_ART.tint;
  return <span className="media-img" style={{ background: `radial-gradient(circle at 30% 20%, ${glow}55, transparent 70%), ${base}` }} />;
}

/** A post's picture frame: its thumbnail, or the mode's art when it has none or it fails; the kind's symbol in the corner. */
export function NewsThumb({ item, mode, iconSize = 16 }: { item: NewsItem; mode: GameMode; iconSize?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  const thumb = item.thumbnail && failed !== item.thumbnail.url ? item.thumbnail.url : null;
  const Icon = KIND_ICONS[newsKindOf(item)];
  return (
    <>
      {thumb ? (
        <img src={thumb} alt="" loading="lazy" className="media-img" onError={() => setFailed(thumb)} />
      ) : (
        <ArtStandIn item={item} mode={mode} />
      )}
      <span className="absolute top-2 right-2 drop-shadow" style={{ color: mode.accent }}>
        <Icon size={iconSize} aria-hidden />
      </span>
    </>
  );
}

export interface NewsTileProps {
  item: NewsItem;
  mode: GameMode;
  unread: boolean;
  now: number;
  open: () => void;
}

export function NewsTile({ item, mode, unread, now, open }: NewsTileProps) {
  const label = newsKindLabel(item);
  const title = newsTitle(item, now);
  return (
    <button
      type="button"
      className="media-tile text-left"
      data-unread={unread || undefined}
      data-news-id={item.id}
      style={{ flex: '1 1 0', minWidth: 0 }}
      aria-label={`${unread ? 'Nouveau : ' : ''}${label}, ${title}`}
      onClick={open}
    >
      <NewsThumb item={item} mode={mode} />
      <span className="media-veil" />
      {unread && (
        <span className="media-new">
          <span className="media-new-chip">Nouveau</span>
        </span>
      )}
      <span className="media-meta">
        <span className="block truncate text-[11px] uppercase tracking-wider text-ink-2">
          {label} · {relativeAge(item.publishedAt, now)}
        </span>
        <span className="media-title line-clamp-2" title={title}>
          {title}
        </span>
      </span>
      {unread && <span className="media-bar" />}
    </button>
  );
}

export interface AllNewsTileProps {
  mode: GameMode;
  items: NewsItem[];
  now: number;
  open: () => void;
}

export function AllNewsTile({ items, now, open }: AllNewsTileProps) {
  const read = useNewsRead();
  // Every item of the mode counts, not only those shown as tiles.
  const unread = items.filter((item) => isUnreadNews(item, read, now)).length;
  return (
    <button
      type="button"
      className="media-tile media-more px-3 py-3"
      style={{ width: 108, aspectRatio: 'auto', flexDirection: 'column', justifyContent: 'space-between' }}
      onClick={open}
    >
      {unread > 0 ? (
        <span className="text-sm font-bold" style={{ color: 'var(--accent)' }}>
          {unread} {unread === 1 ? 'nouvelle' : 'nouvelles'}
        </span>
      ) : (
        <span className="text-sm font-semibold text-ink-2">{items.length} posts</span>
      )}
      <span className="flex flex-col items-center gap-1 text-xs font-semibold text-ink">
        <ArrowRight size={18} aria-hidden />
        Toutes les actus
      </span>
    </button>
  );
}
