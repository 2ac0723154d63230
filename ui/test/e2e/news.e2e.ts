import { describe, expect, it } from 'vitest';
import type { FeedItem, NewsItem } from '../../src/bridge/types';
import { type Answer, FakeShell, shot, until, useBrowser, useContext } from './harness';
import { held } from './mods-world';
import { STEVE, backend } from './world';

const env = useBrowser();
const pages = useContext(env, { reducedMotion: 'reduce' });

// Pictures the page can load without leaving the machine: data URLs are in the image policy.
function picture(from: string, to: string, width = 640, height = 360) {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${from}"/><stop offset="1" stop-color="${to}"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/></svg>`;
  return { url: `data:image/svg+xml,${encodeURIComponent(svg)}`, width, height };
}

const HOUR = 3_600_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

// A post whose Markdown carries raw HTML meant to run, an inline image, an http
// link (plain text) and an https link (opened through the backend).
const HOSTILE = [
  'La **saison 4** commence ce soir.',
  'Deux lignes',
  'dans un paragraphe.',
  '',
  '<script>window.__pwned = "script"</script>',
  '<img src="x" onerror="window.__pwned = \'img\'">',
  '',
  'Voir [le site](https://corvath.example/saison4), pas [l\'ancien site](http://corvath.example/old) ni [ceci](javascript:alert(1)).',
  '',
  '![bannière](https://cdn.discordapp.com/banner.png)',
].join('\n');

const NEWS: NewsItem[] = [
  {
    id: 'n-season',
    category: 'news',
    kind: null,
    title: '🎉 Saison 4',
    excerpt: 'La saison 4 commence ce soir.',
    content: HOSTILE,
    images: [picture('#e8752a', '#3a1027', 800, 400), picture('#4cc586', '#120a10'), { url: 'https://cdn.discordapp.com/missing.png', width: 10, height: 10 }],
    thumbnail: picture('#e8752a', '#3a1027'),
    publishedAt: ago(2 * HOUR),
    editedAt: ago(HOUR),
    url: 'https://discord.com/channels/1/2/3',
  },
  {
    id: 'n-event',
    category: 'news',
    kind: 'event',
    excerpt: 'Tournoi PvP samedi à 20 h\nInscriptions ouvertes sur Discord.',
    content: 'Inscriptions ouvertes.',
    images: [],
    publishedAt: ago(26 * HOUR),
    title: null,
    thumbnail: null,
    editedAt: null,
    url: null,
  },
  {
    id: 'n-patch',
    category: 'changelog',
    kind: 'update',
    title: 'Patch 4.0.2',
    excerpt: 'Corrections de bugs.',
    content: '- Les coffres ne disparaissent plus\n- `/spawn` fonctionne à nouveau',
    images: [],
    thumbnail: picture('#5b3fd1', '#120a10'),
    publishedAt: ago(3 * 24 * HOUR),
    editedAt: null,
    url: null,
  },
  {
    id: 'n-gift',
    category: 'news',
    kind: 'giveaway',
    title: 'Giveaway de Noël',
    excerpt: '',
    content: '',
    images: [],
    publishedAt: ago(5 * 24 * HOUR),
    thumbnail: null,
    editedAt: null,
    url: null,
  },
  {
    id: 'n-old',
    category: 'news',
    kind: 'teaser',
    title: 'Un teaser',
    excerpt: '',
    content: '',
    images: [],
    publishedAt: ago(20 * 24 * HOUR),
    thumbnail: null,
    editedAt: null,
    url: null,
  },
];

function newsBackend(): Record<string, Answer> {
  return {
    ...backend([STEVE]),
    get_mode_news: (args) => (args.modeId === 'survie' ? { synced: true, items: NEWS } : { synced: false, items: NEWS }),
    open_external: () => null,
  };
}

const open = (defaults: Record<string, Answer>) => FakeShell.open(pages.context, `${env.origin}/index.html`, defaults);

describe('news', () => {
  it('shows tiles, opens a post that renders no raw HTML, and remembers it read across a reload', async () => {
    const shell = await open(newsBackend());
    const page = shell.page;
    const tiles = page.locator('.media-tile[data-news-id]');
    await page.getByRole('button', { name: 'Nouveau : Annonce, Saison 4' }).waitFor();
    expect(await tiles.evaluateAll((els) => els.map((e) => e.getAttribute('data-news-id')))).toStrictEqual(['n-season', 'n-event', 'n-patch', 'n-gift']);
    await page.getByRole('button', { name: 'Nouveau : Événement, Tournoi PvP samedi à 20 h' }).waitFor();
    // Every unread item of the mode counts, the fifth too had it been new.
    await page.getByText('4 nouvelles').waitFor();
    await shot(page, 'news-tiles');

    await page.getByRole('button', { name: 'Nouveau : Annonce, Saison 4' }).click();
    const panel = page.getByRole('dialog', { name: 'Actualités de Survie' });
    await panel.getByRole('heading', { name: 'Saison 4' }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('corv.news.read'))).toBe('["n-season"]');

    // Raw HTML left no element and ran nothing; the inline image is gone too.
    const md = panel.locator('.news-md');
    expect(await md.locator('script, img, iframe').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned)).toBeUndefined();
    expect(await md.innerText()).toContain('Deux lignes\ndans un paragraphe.');
    expect(await md.locator('br').count()).toBe(2);
    // Only the https link is a button; it opens through the backend.
    expect(await md.getByRole('button').count()).toBe(1);
    expect(await md.getByText("l'ancien site").evaluate((e) => e.tagName)).toBe('SPAN');
    expect(await md.getByText('ceci').evaluate((e) => e.tagName)).toBe('SPAN');
    await md.getByRole('button', { name: 'le site' }).click();
    await until(() => shell.callsOf('open_external').length === 1, 'the link opened');
    expect(shell.callsOf('open_external')[0].args).toStrictEqual({ url: 'https://corvath.example/saison4' });

    // The picture that fails to load leaves the strip; the others choose the current one.
    await panel.getByRole('button', { name: 'Image 2 sur 3' }).waitFor();
    await expect.poll(() => panel.getByRole('button', { name: 'Image 3 sur 3' }).count()).toBe(0);
    await panel.getByRole('button', { name: 'Image 2 sur 3' }).click();
    expect(await panel.getByRole('button', { name: 'Image 2 sur 3' }).getAttribute('aria-pressed')).toBe('true');
    await panel.getByText(', modifié').waitFor();
    await shot(page, 'news-post');

    await panel.getByRole('button', { name: 'Voir sur Discord' }).click();
    await until(() => shell.callsOf('open_external').length === 2, 'the post opened on Discord');
    expect(shell.callsOf('open_external')[1].args).toStrictEqual({ url: 'https://discord.com/channels/1/2/3' });

    // Escape: from the post to the list, then closed.
    await page.keyboard.press('Escape');
    const tabs = panel.getByRole('tablist', { name: 'Type de publication' });
    await tabs.waitFor();
    expect(await tabs.getByRole('tab').allInnerTexts()).toStrictEqual(['Tout 5', 'Annonces 4', 'Mises à jour 1']);
    expect(await panel.locator('.news-row[data-unread]').evaluateAll((els) => els.map((e) => e.getAttribute('data-news-id')))).toStrictEqual([
      'n-event',
      'n-patch',
      'n-gift',
    ]);
    // The list has slid in over the post.
    await panel.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
    await shot(page, 'news-panel');
    await tabs.getByRole('tab', { name: /Mises à jour/ }).click();
    expect(await panel.locator('.news-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-news-id')))).toStrictEqual(['n-patch']);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Annonce, Saison 4', exact: true }).waitFor();
    await page.getByText('3 nouvelles').waitFor();

    // The tab stays while the mode stays selected; a row opens its post and marks it read.
    await page.getByRole('button', { name: /Toutes les actus/ }).click();
    expect(await panel.getByRole('tab', { name: /Mises à jour/ }).getAttribute('aria-selected')).toBe('true');
    await panel.locator('.news-row[data-news-id="n-patch"]').click();
    await panel.getByRole('heading', { name: 'Patch 4.0.2' }).waitFor();
    // A post with only a thumbnail shows it alone, without a strip.
    expect(await panel.getByRole('button', { name: /^Image / }).count()).toBe(0);
    expect(await panel.locator('figure img').count()).toBe(1);
    // A press on the veil closes the panel.
    await page.mouse.click(100, 400);
    await panel.waitFor({ state: 'detached' });

    await page.reload();
    await page.getByRole('button', { name: 'Annonce, Saison 4', exact: true }).waitFor();
    await page.getByText('2 nouvelles').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('corv.news.read'))).toBe('["n-season","n-patch"]');
  });

  it('fits the tiles to the width of a row that appeared after mount, through resizes', async () => {
    // A mode without a trailer: the row exists only once its news have come.
    const news = held();
    const shell = await open({ ...newsBackend(), get_mode_news: () => news.reply });
    const page = shell.page;
    await page.getByRole('region', { name: 'Survie' }).waitFor();
    await until(() => shell.callsOf('get_mode_news').length === 1, 'the news asked');
    expect(await page.locator('.media-row').count()).toBe(0);
    news.ok({ synced: true, items: NEWS });
    const tiles = page.locator('.media-tile[data-news-id]');
    const width = () => page.locator('.media-row').evaluate((e) => e.clientWidth);
    await expect.poll(() => tiles.count()).toBe(4);
    for (const [viewport, expected] of [
      [760, 1],
      [1100, 3],
      [1280, 4],
    ] as const) {
      await page.setViewportSize({ width: viewport, height: 760 });
      await expect.poll(() => tiles.count(), { message: `${viewport} px wide, a row of ${await width()} px` }).toBe(expected);
      if (viewport === 760) await shot(page, 'news-row-narrow');
    }
  });

  it('shows no tile for news not marked synced, and an empty tab says so', async () => {
    const shell = await open({
      ...newsBackend(),
      get_mode_news: (args) =>
        args.modeId === 'factions' ? { synced: true, items: [NEWS[2]] } : { synced: false, items: NEWS },
    });
    const page = shell.page;
    await until(() => shell.callsOf('get_mode_news').length === 1, 'the news of the first mode');
    await shell.settle();
    expect(await page.locator('.media-tile').count()).toBe(0);

    await page.locator('[data-mode-id="factions"]').click();
    await page.getByRole('button', { name: 'Nouveau : Mise à jour, Patch 4.0.2' }).waitFor();
    await page.getByText('1 nouvelle', { exact: true }).waitFor();
    await page.getByRole('button', { name: /Toutes les actus/ }).click();
    const panel = page.getByRole('dialog', { name: 'Actualités de Factions' });
    // The list only: the all-news tile marks nothing read.
    await panel.getByRole('tab', { name: /Annonces/ }).click();
    await panel.getByText("Rien de publié ici pour l'instant.").waitFor();
    expect(await page.evaluate(() => localStorage.getItem('corv.news.read'))).toBeNull();
    await panel.getByRole('button', { name: 'Fermer les actualités' }).click();
    await panel.waitFor({ state: 'detached' });
  });
});

// The events feed: five items, so the ticker rotates. Real time: 900 ms between arrivals, 6 s per rotation.
const FEED: FeedItem[] = [
  { id: 'f1', at: ago(0), player: 'Steve', uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5', kind: 'shopPurchase', label: 'Grade Héros' },
  { id: 'f2', at: ago(0), player: '../x?y', uuid: null, kind: 'coinflip', pot: 12500, loser: 'Alex' },
  { id: 'f3', at: ago(0), player: null, uuid: null, kind: 'clanCreated', name: 'Corbeaux' },
  { id: 'f4', at: ago(0), player: 'Alex', uuid: null, kind: 'auctionSold', item: 'Diamant', price: 640, count: 64, buyer: 'Steve' },
  { id: 'f5', at: ago(0), player: 'Notch', uuid: null, kind: 'vote', service: 'site' },
];

describe('events ticker', () => {
  it('brings the first three in newest on top, then rotates the rest in at the bottom', async () => {
    // The avatar service answers inside the browser with a coloured square per request.
    const heads: string[] = [];
    await pages.context.route('https://mc-heads.net/**', (route) => {
      heads.push(route.request().url());
      const hue = (heads.length * 67) % 360;
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="hsl(${hue} 60% 55%)"/></svg>`;
      return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: svg });
    });
    const shell = await open({ ...newsBackend(), get_feed: () => FEED });
    const page = shell.page;
    const ids = () => page.locator('[data-feed-ticker] li').evaluateAll((els) => els.map((e) => e.getAttribute('data-feed-id')));
    await expect.poll(ids, { timeout: 20_000 }).toStrictEqual(['f1', 'f2', 'f3']);

    const ticker = page.locator('[data-feed-ticker]');
    expect(await ticker.getAttribute('aria-live')).toBe('off');
    expect(await ticker.evaluate((e) => getComputedStyle(e).pointerEvents)).toBe('none');
    const f1 = ticker.locator('[data-feed-id="f1"]');
    expect(await f1.getAttribute('title')).toBe('Steve a acheté Grade Héros');
    expect(await f1.locator('img').getAttribute('src')).toBe('https://mc-heads.net/avatar/069a79f444e94726a5befca90e38aaf5/32');
    // A name from the feed stays one path segment of the avatar URL.
    expect(await ticker.locator('[data-feed-id="f2"] img').getAttribute('src')).toBe('https://mc-heads.net/avatar/..%2Fx%3Fy/32');
    expect(await ticker.locator('[data-feed-id="f2"]').innerText()).toBe('../x?y rafle 13 k à Alex');
    // Neither name nor uuid: the group symbol, and the sentence alone.
    expect(await ticker.locator('[data-feed-id="f3"] img').count()).toBe(0);
    expect(await ticker.locator('[data-feed-id="f3"]').getAttribute('title')).toBe("Le clan Corbeaux vient d'être fondé");
    expect(await ticker.locator('[data-feed-id="f3"] strong').allInnerTexts()).toStrictEqual(['Corbeaux']);
    // The newest entry's picture is asked for once its element is there: wait for the request.
    const tickerHeads = () => heads.filter((u) => u.endsWith('/32')).sort();
    await expect.poll(tickerHeads).toStrictEqual(['https://mc-heads.net/avatar/..%2Fx%3Fy/32', 'https://mc-heads.net/avatar/069a79f444e94726a5befca90e38aaf5/32']);
    await shot(page, 'news-ticker');

    await expect.poll(ids, { timeout: 15_000, interval: 100 }).toStrictEqual(['f2', 'f3', 'f4']);
    expect(await ticker.locator('[data-feed-id="f4"]').innerText()).toBe('Alex vend 64× Diamant pour 640');
    await expect.poll(ids, { timeout: 15_000, interval: 100 }).toStrictEqual(['f3', 'f4', 'f5']);
  });
});
