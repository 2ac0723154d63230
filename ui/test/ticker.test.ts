import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FeedItem } from '../src/bridge/types';
import { TICKER_ROTATION, TICKER_STAGGER, TickerModel, feedSentence, feedTooltip } from '../src/main/news/ticker';

const vote = (id: string): FeedItem => ({ id, at: '2026-12-14T18:00:00Z', player: `P${id}`, uuid: null, kind: 'vote', service: 'site' });
const feedOf = (...ids: string[]) => ids.map(vote);

let model: TickerModel;
const shown = () => model.entries().map((e) => e.id);

beforeEach(() => {
  vi.useFakeTimers();
  model = new TickerModel();
});

afterEach(() => {
  model.dispose();
  vi.useRealTimers();
});

describe('arrivals', () => {
  it('brings the first three in one by one, 900 ms apart, the newest ending on top', () => {
    model.setFeed(feedOf('1', '2', '3', '4'));
    expect(shown()).toStrictEqual(['3']);
    vi.advanceTimersByTime(TICKER_STAGGER - 1);
    expect(shown()).toStrictEqual(['3']);
    vi.advanceTimersByTime(1);
    expect(shown()).toStrictEqual(['2', '3']);
    vi.advanceTimersByTime(TICKER_STAGGER);
    expect(shown()).toStrictEqual(['1', '2', '3']);
  });

  it('lets nothing enter again when the poll brings the same items', () => {
    model.setFeed(feedOf('1', '2'));
    vi.advanceTimersByTime(5000);
    let changes = 0;
    model.subscribe(() => changes++);
    model.setFeed(feedOf('1', '2'));
    vi.advanceTimersByTime(60_000);
    expect(changes).toBe(0);
    expect(shown()).toStrictEqual(['1', '2']);
  });

  it('puts a newcomer on top and cuts the list to three', () => {
    model.setFeed(feedOf('1', '2', '3'));
    vi.advanceTimersByTime(2 * TICKER_STAGGER);
    model.setFeed(feedOf('0', '1', '2', '3'));
    expect(shown()).toStrictEqual(['0', '1', '2']);
  });

  it('drops the entries still waiting when the feed changes again', () => {
    model.setFeed(feedOf('1', '2', '3'));
    expect(shown()).toStrictEqual(['3']);
    // 2 and 1 were waiting; the new feed has them seen already.
    model.setFeed(feedOf('0', '1', '2', '3'));
    vi.advanceTimersByTime(5 * TICKER_STAGGER);
    expect(shown()).toStrictEqual(['0', '3']);
  });

  it('empties and forgets what it saw when the feed becomes empty', () => {
    model.setFeed(feedOf('1'));
    model.setFeed([]);
    expect(shown()).toStrictEqual([]);
    model.setFeed(feedOf('1'));
    expect(shown()).toStrictEqual(['1']);
  });
});

describe('rotation', () => {
  it('never rotates a feed of two', () => {
    model.setFeed(feedOf('1', '2'));
    vi.advanceTimersByTime(10 * TICKER_ROTATION);
    expect(shown()).toStrictEqual(['1', '2']);
  });

  it('rotates a feed of five every 6 s through items 4, 5, 1, 2, entering at the bottom', () => {
    model.setFeed(feedOf('1', '2', '3', '4', '5'));
    vi.advanceTimersByTime(TICKER_ROTATION - 1);
    expect(shown()).toStrictEqual(['1', '2', '3']);
    const steps: string[][] = [];
    for (let i = 0; i < 4; i++) {
      vi.advanceTimersByTime(i === 0 ? 1 : TICKER_ROTATION);
      steps.push(shown());
    }
    expect(steps).toStrictEqual([
      ['2', '3', '4'],
      ['3', '4', '5'],
      ['4', '5', '1'],
      ['5', '1', '2'],
    ]);
  });

  it('counts the 6 s again from each change of the feed', () => {
    model.setFeed(feedOf('1', '2', '3', '4'));
    vi.advanceTimersByTime(5000);
    model.setFeed(feedOf('1', '2', '3', '4'));
    vi.advanceTimersByTime(5000);
    expect(shown()).toStrictEqual(['1', '2', '3']);
    vi.advanceTimersByTime(1000);
    expect(shown()).toStrictEqual(['2', '3', '4']);
  });
});

describe('sentences', () => {
  const base = { id: 'x', at: '2026-12-14T18:00:00Z', player: 'Steve', uuid: null };
  it.each([
    [{ ...base, kind: 'firstJoin', memberNumber: 12 }, "s'est connecté", []],
    [{ ...base, kind: 'shopPurchase', label: 'Grade Héros' }, 'a acheté Grade Héros', ['Grade Héros']],
    [{ ...base, kind: 'vote', service: 'site' }, 'a voté pour le serveur', []],
    [{ ...base, kind: 'clanCreated', name: 'Corbeaux' }, "Le clan Corbeaux vient d'être fondé", ['Corbeaux']],
    [{ ...base, kind: 'coinflip', pot: 1500, loser: 'Alex' }, 'rafle 1,5 k à Alex', ['1,5 k']],
    [{ ...base, kind: 'auctionSold', item: 'Épée', price: 2_000_000, count: 1, buyer: 'Alex' }, 'vend Épée pour 2 M', ['2 M']],
    [{ ...base, kind: 'auctionSold', item: 'Diamant', price: 640, count: 64, buyer: 'Alex' }, 'vend 64× Diamant pour 640', ['640']],
  ] as [FeedItem, string, string[]][])('%#: %s', (item, sentence, highlighted) => {
    const parts = feedSentence(item);
    expect(parts.map((p) => p.text).join('')).toBe(sentence);
    expect(parts.filter((p) => p.highlight).map((p) => p.text)).toStrictEqual(highlighted);
    expect(feedTooltip(item)).toBe(`Steve ${sentence}`);
    expect(feedTooltip({ ...item, player: null })).toBe(sentence);
  });
});
