// What the news views show, apart from how: kind labels, titles, French dates,
// the unread rule, the per-post crop of the mode's backdrop and how many tiles
// fit in the media row.

import type { NewsItem } from '../../bridge/types';

export type NewsKind = 'update' | 'announcement' | 'event' | 'giveaway' | 'teaser';

export const NEWS_KIND_LABELS: Record<NewsKind, string> = {
  update: 'Mise à jour',
  announcement: 'Annonce',
  event: 'Événement',
  giveaway: 'Giveaway',
  teaser: 'Teaser',
};

export const NEWS_UNREAD_DAYS = 14;
const DAY_MS = 86_400_000;
export const NEWS_UNREAD_MS = NEWS_UNREAD_DAYS * DAY_MS;

/** An item without a kind reads as an update when it is a changelog, else as an announcement. */
export function newsKindOf(item: Pick<NewsItem, 'kind' | 'category'>): NewsKind {
  return item.kind ?? (item.category === 'changelog' ? 'update' : 'announcement');
}

export function newsKindLabel(item: Pick<NewsItem, 'kind' | 'category'>): string {
  return NEWS_KIND_LABELS[newsKindOf(item)];
}

function timeOf(date: string): number {
  return Date.parse(date);
}

const DAY_MONTH = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long' });
const DAY_MONTH_YEAR = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });
const HOUR_MINUTE = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });

/** "3 mars", or "3 mars 2025" when the year is not the current one; empty for an invalid date. */
export function newsDate(date: string, now: number): string {
  const t = timeOf(date);
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  return d.getFullYear() === new Date(now).getFullYear() ? DAY_MONTH.format(d) : DAY_MONTH_YEAR.format(d);
}

export function newsDateTime(date: string, now: number): string {
  const t = timeOf(date);
  if (Number.isNaN(t)) return '';
  return `${newsDate(date, now)} à ${HOUR_MINUTE.format(new Date(t))}`;
}

export function relativeAge(date: string, now: number): string {
  const t = timeOf(date);
  if (Number.isNaN(t)) return '';
  const elapsed = now - t;
  const minutes = Math.floor(elapsed / 60_000);
  if (minutes < 1) return "à l'instant";
  if (minutes < 60) return `il y a ${minutes} min`;
  const hours = Math.floor(elapsed / 3_600_000);
  if (hours < 24) return `il y a ${hours} h`;
  const days = Math.floor(elapsed / DAY_MS);
  if (days === 1) return 'hier';
  if (days < 7) return `il y a ${days} j`;
  return `le ${newsDate(date, now)}`;
}

// Emoji, their skin-tone modifiers, variation selector 16 and zero-width
// joiners that announcement titles often start with.
const LEADING_EMOJI = /^[\p{Extended_Pictographic}\p{Emoji_Presentation}\p{Emoji_Modifier}\uFE0F\u200D\s]+/u;
const TITLE_FROM_EXCERPT_MAX = 90;

export function newsTitle(item: Pick<NewsItem, 'title' | 'excerpt' | 'kind' | 'category' | 'publishedAt'>, now: number): string {
  const title = (item.title ?? '').replace(LEADING_EMOJI, '').trim();
  if (title) return title;
  const line = (item.excerpt.split(/\r?\n/, 1)[0] ?? '').trim();
  if (line) {
    const chars = Array.from(line);
    if (chars.length <= TITLE_FROM_EXCERPT_MAX) return line;
    return `${chars
      .slice(0, TITLE_FROM_EXCERPT_MAX - 1)
      .join('')
      .trimEnd()}…`;
  }
  return `${newsKindLabel(item)} du ${newsDate(item.publishedAt, now)}`;
}

/** New to the player: never opened, and less than 14 days old. An unreadable date is never new. */
export function isUnreadNews(item: Pick<NewsItem, 'id' | 'publishedAt'>, read: ReadonlySet<string>, now: number): boolean {
  if (read.has(item.id)) return false;
  const t = timeOf(item.publishedAt);
  return !Number.isNaN(t) && now - t < NEWS_UNREAD_MS;
}

/**
 * Where a post's crop of the mode backdrop is centred, in percent across and
 * down: a 32-bit string hash of the id, so each post keeps its own crop.
 */
export function cropPoint(id: string): { x: number; y: number } {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return { x: 15 + (h % 71), y: 25 + ((h >>> 8) % 51) };
}

export const ALL_NEWS_TILE_WIDTH = 108;
const TRAILER_ALLOWANCE = 252;
const NEWS_TILE_MIN = 172;
const NEWS_TILES_MAX = 4;

/** How many news tiles the media row of width `width` holds beside its all-news tile. */
export function newsTileCount(items: number, width: number, hasTrailer: boolean): number {
  const free = width - ALL_NEWS_TILE_WIDTH - (hasTrailer ? TRAILER_ALLOWANCE : 0);
  return Math.min(items, NEWS_TILES_MAX, Math.max(1, Math.floor(free / NEWS_TILE_MIN)));
}

/** The pictures of a post: its images, or its thumbnail alone when it has none. */
export function postPictures(item: Pick<NewsItem, 'images' | 'thumbnail'>) {
  if (item.images.length > 0) return item.images;
  return item.thumbnail ? [item.thumbnail] : [];
}
