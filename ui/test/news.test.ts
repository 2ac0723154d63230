import { describe, expect, it } from 'vitest';
import type { NewsItem } from '../src/bridge/types';
import {
  cropPoint,
  isUnreadNews,
  newsDate,
  newsDateTime,
  newsKindLabel,
  newsTileCount,
  newsTitle,
  postPictures,
  relativeAge,
} from '../src/main/news/model';
import { NEWS_READ_KEY, createReadStore, parseReadList, withRead } from '../src/main/news/read';
import { trailerEmbedUrl, trailerThumbnails, trailerWatchUrl, videoId } from '../src/main/trailer';

// Dates are built in local time, as the views show them.
const local = (y: number, mo: number, d: number, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const iso = (t: number) => new Date(t).toISOString();
const NOW = local(2026, 12, 14, 18, 30);
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

function item(over: Partial<NewsItem> = {}): NewsItem {
  // The backend writes every key, null where a post has no value.
  return {
    id: 'n1',
    category: 'news',
    kind: null,
    title: null,
    excerpt: '',
    content: '',
    thumbnail: null,
    images: [],
    publishedAt: iso(NOW - DAY),
    editedAt: null,
    url: null,
    ...over,
  };
}

describe('kind labels', () => {
  it.each([
    ['update', 'news', 'Mise à jour'],
    ['announcement', 'changelog', 'Annonce'],
    ['event', 'news', 'Événement'],
    ['giveaway', 'news', 'Giveaway'],
    ['teaser', 'news', 'Teaser'],
    [null, 'changelog', 'Mise à jour'],
    [null, 'news', 'Annonce'],
  ] as const)('kind %s in category %s reads "%s"', (kind, category, label) => {
    expect(newsKindLabel({ kind, category })).toBe(label);
  });
});

describe('dates', () => {
  it.each([
    ['just now', NOW - 59_999, "à l'instant"],
    ['in the future', NOW + HOUR, "à l'instant"],
    ['one minute', NOW - MIN, 'il y a 1 min'],
    ['59 minutes', NOW - 59 * MIN - 59_000, 'il y a 59 min'],
    ['one hour', NOW - HOUR, 'il y a 1 h'],
    ['23 hours', NOW - 23 * HOUR - 59 * MIN, 'il y a 23 h'],
    ['24 hours', NOW - DAY, 'hier'],
    ['47 hours', NOW - 47 * HOUR, 'hier'],
    ['two days', NOW - 2 * DAY, 'il y a 2 j'],
    ['six days', NOW - 6 * DAY - 23 * HOUR, 'il y a 6 j'],
    ['a week', local(2026, 12, 7, 18, 30), 'le 7 décembre'],
    ['last year', local(2025, 3, 3), 'le 3 mars 2025'],
  ])('relativeAge: %s', (_what, at, text) => {
    expect(relativeAge(iso(at), NOW)).toBe(text);
  });

  it('newsDate shows the year only when it is not the current one', () => {
    expect(newsDate(iso(local(2026, 3, 3)), NOW)).toBe('3 mars');
    expect(newsDate(iso(local(2025, 3, 3)), NOW)).toBe('3 mars 2025');
    expect(newsDateTime(iso(local(2026, 3, 3, 9, 5)), NOW)).toBe('3 mars à 09:05');
  });

  it.each(['', 'hier', '2026-13-45T00:00:00Z'])('an invalid date %j gives empty texts', (bad) => {
    expect(relativeAge(bad, NOW)).toBe('');
    expect(newsDate(bad, NOW)).toBe('');
    expect(newsDateTime(bad, NOW)).toBe('');
  });
});

describe('titles', () => {
  const x90 = 'x'.repeat(90);
  it.each([
    ['the title, trimmed', { title: '  Saison 4  ' }, 'Saison 4'],
    ['leading emoji, modifiers, VS16 and ZWJ dropped', { title: '🎉👍🏽❤️👨‍👩‍👧 Nouvelle saison' }, 'Nouvelle saison'],
    ['emoji inside the title stay', { title: 'Saison 🎉 4' }, 'Saison 🎉 4'],
    ['emoji only: the first excerpt line', { title: '🎉 🔥', excerpt: '  Première ligne \nseconde' }, 'Première ligne'],
    ['a 90-character line is whole', { excerpt: x90 }, x90],
    ['a 91-character line is cut to 89 plus …', { excerpt: `${'x'.repeat(88)} yy` }, `${'x'.repeat(88)}…`],
    ['characters count as code points', { excerpt: '🎮'.repeat(90) }, '🎮'.repeat(90)],
    ['nothing: the kind and the date', { title: '🎉', excerpt: '   ', kind: 'event', publishedAt: iso(local(2026, 3, 3)) }, 'Événement du 3 mars'],
    ['nothing and no kind in a changelog', { category: 'changelog', publishedAt: iso(local(2025, 11, 2)) }, 'Mise à jour du 2 novembre 2025'],
  ] as [string, Partial<NewsItem>, string][])('%s', (_what, over, title) => {
    expect(newsTitle(item(over), NOW)).toBe(title);
  });
});

describe('unread', () => {
  it.each([
    ['13 days 23 hours old, never opened', NOW - 14 * DAY + HOUR, new Set<string>(), true],
    ['exactly 14 days old', NOW - 14 * DAY, new Set<string>(), false],
    ['opened', NOW - HOUR, new Set(['n1']), false],
    ['published in the future', NOW + DAY, new Set<string>(), true],
  ])('%s', (_what, at, read, unread) => {
    expect(isUnreadNews(item({ publishedAt: iso(at) }), read, NOW)).toBe(unread);
  });

  it('an unreadable date is never unread', () => {
    expect(isUnreadNews(item({ publishedAt: 'bientôt' }), new Set(), NOW)).toBe(false);
  });
});

describe('read store', () => {
  it.each([
    ['missing', null, []],
    ['not JSON', '[1,', []],
    ['not an array', '{"a":"b"}', []],
    ['a text', '"abc"', []],
    ['entries that are not texts dropped', '["a",1,null,{"b":2},"c"]', ['a', 'c']],
  ])('reads %s as %j', (_what, text, list) => {
    expect(parseReadList(text)).toStrictEqual(list);
  });

  it('keeps the last 400 ids, oldest first, and ignores an id it has', () => {
    const ids = Array.from({ length: 400 }, (_, i) => `p${i}`);
    expect(withRead(ids, 'p7')).toBeNull();
    const next = withRead(ids, 'p400');
    expect(next).toHaveLength(400);
    expect(next?.[0]).toBe('p1');
    expect(next?.[399]).toBe('p400');
  });

  function memoryStorage(initial: string | null, failWrites = false) {
    const data = new Map<string, string>();
    if (initial !== null) data.set(NEWS_READ_KEY, initial);
    return {
      data,
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => {
        if (failWrites) throw new DOMException('full', 'QuotaExceededError');
        data.set(k, v);
      },
    };
  }

  it('overwrites a broken store at the first mark, tells its listeners, and stays quiet for a known id', () => {
    const storage = memoryStorage('{broken');
    const store = createReadStore(storage);
    let told = 0;
    store.subscribe(() => told++);
    store.mark('a');
    store.mark('a');
    expect(told).toBe(1);
    expect(storage.data.get(NEWS_READ_KEY)).toBe('["a"]');
    expect(store.ids().has('a')).toBe(true);
  });

  it('drops the oldest id when the 401st distinct post is opened', () => {
    const storage = memoryStorage(JSON.stringify(Array.from({ length: 400 }, (_, i) => `p${i}`)));
    const store = createReadStore(storage);
    store.mark('new');
    const saved = JSON.parse(storage.data.get(NEWS_READ_KEY) ?? '[]') as string[];
    expect(saved).toHaveLength(400);
    expect(saved.includes('p0')).toBe(false);
    expect(store.ids().has('p0')).toBe(false);
  });

  it('a refused write only loses the remembering', () => {
    const store = createReadStore(memoryStorage(null, true));
    store.mark('a');
    expect(store.ids().has('a')).toBe(true);
  });
});

describe('media row and pictures', () => {
  it.each([
    // items, row width, trailer, tiles
    [10, 1200, false, 4],
    [10, 1200, true, 4],
    [10, 800, true, 2],
    [10, 600, false, 2],
    [10, 280, false, 1],
    [10, 100, true, 1],
    [2, 1200, false, 2],
    [0, 1200, false, 0],
  ])('%d items in %d px (trailer %s): %d tiles', (items, width, trailer, tiles) => {
    expect(newsTileCount(items, width, trailer)).toBe(tiles);
  });

  it.each([
    // the mode's trailer text, the id as it goes into every address
    ['https://www.youtube.com/watch?v=dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['https://youtu.be/dQw4w9WgXcQ?t=3', 'dQw4w9WgXcQ'],
    ['https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['dQw4w9WgXcQ', 'dQw4w9WgXcQ'],
    ['a b/../c?d=1#e', 'a%20b%2F..%2Fc%3Fd%3D1%23e'],
  ])('trailer %j: the id %s in the thumbnail, embed and watch addresses', (trailer, encoded) => {
    const id = videoId(trailer);
    expect(trailerThumbnails(id)).toStrictEqual([
      `https://i.ytimg.com/vi/${encoded}/maxresdefault.jpg`,
      `https://i.ytimg.com/vi/${encoded}/hqdefault.jpg`,
    ]);
    expect(trailerEmbedUrl(id)).toBe(`https://www.youtube-nocookie.com/embed/${encoded}?autoplay=1&rel=0&modestbranding=1`);
    expect(trailerWatchUrl(id)).toBe(`https://www.youtube.com/watch?v=${encoded}`);
  });

  it('shows the images, else the thumbnail alone, else nothing', () => {
    const a = { url: 'https://cdn.discordapp.com/a.png', width: 1, height: 1 };
    const b = { url: 'https://cdn.discordapp.com/b.png', width: 1, height: 1 };
    expect(postPictures({ images: [a], thumbnail: b })).toStrictEqual([a]);
    expect(postPictures({ images: [], thumbnail: b })).toStrictEqual([b]);
    expect(postPictures({ images: [], thumbnail: null })).toStrictEqual([]);
  });

  it('crops each post around its own point of the backdrop', () => {
    // h("") = 0; h("a") = 97; h("ab") = 97 × 31 + 98 = 3105 (3105 mod 71 = 52, 3105 >> 8 = 12).
    expect(cropPoint('')).toStrictEqual({ x: 15, y: 25 });
    expect(cropPoint('a')).toStrictEqual({ x: 15 + 26, y: 25 });
    expect(cropPoint('ab')).toStrictEqual({ x: 15 + 52, y: 25 + 12 });
    // Long ids wrap at 2^32 and stay inside the ranges.
    for (const id of ['1234567890123456789', 'ü'.repeat(50), 'x'.repeat(1000)]) {
      const { x, y } = cropPoint(id);
      expect(x).toBeGreaterThanOrEqual(15);
      expect(x).toBeLessThanOrEqual(85);
      expect(y).toBeGreaterThanOrEqual(25);
      expect(y).toBeLessThanOrEqual(75);
    }
  });
});
