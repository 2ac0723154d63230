// The events ticker apart from how it looks: the sentence of each event, and
// which entries show as the feed changes (new ones enter one by one, the rest
// rotate through when the feed is longer than the ticker).

import type { FeedItem } from '../../bridge/types';
import { formatCount } from '../../shared/format';

export const TICKER_SIZE = 3;
export const TICKER_STAGGER = 900;
export const TICKER_ROTATION = 6000;

/** A piece of an event's sentence; highlighted pieces stand out. */
export interface SentencePart {
  text: string;
  highlight?: boolean;
}

export function feedSentence(item: FeedItem): SentencePart[] {
  switch (item.kind) {
    case 'firstJoin':
      return [{ text: "s'est connecté" }];
    case 'shopPurchase':
      return [{ text: 'a acheté ' }, { text: item.label, highlight: true }];
    case 'vote':
      return [{ text: 'a voté pour le serveur' }];
    case 'clanCreated':
      return [{ text: 'Le clan ' }, { text: item.name, highlight: true }, { text: " vient d'être fondé" }];
    case 'coinflip':
      return [{ text: 'rafle ' }, { text: formatCount(item.pot), highlight: true }, { text: ` à ${item.loser}` }];
    case 'auctionSold': {
      const count = item.count > 1 ? `${formatCount(item.count)}× ` : '';
      return [{ text: `vend ${count}${item.item} pour ` }, { text: formatCount(item.price), highlight: true }];
    }
    default:
      return [];
  }
}

/** The tooltip of an entry: the player's name and the sentence, or the sentence alone. */
export function feedTooltip(item: FeedItem): string {
  const sentence = feedSentence(item)
    .map((p) => p.text)
    .join('');
  return item.player ? `${item.player} ${sentence}` : sentence;
}

/**
 * The ticker's entries, top first. `setFeed` takes each new state of the feed;
 * the entries change on their own afterwards, on timers, and listeners hear of it.
 */
export class TickerModel {
  #entries: readonly FeedItem[] = [];
  #feed: readonly FeedItem[] = [];
  #seen = new Set<string>();
  #cursor = 0;
  #waiting: ReturnType<typeof setTimeout>[] = [];
  #rotation: ReturnType<typeof setInterval> | null = null;
  #listeners = new Set<() => void>();

  entries = (): readonly FeedItem[] => this.#entries;

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  setFeed(feed: readonly FeedItem[]): void {
    this.#dropTimers();
    this.#feed = feed;
    if (feed.length === 0) {
      this.#seen.clear();
      this.#cursor = 0;
      this.#show([]);
      return;
    }
    const fresh = feed.filter((item) => !this.#seen.has(item.id)).slice(0, TICKER_SIZE);
    for (const item of feed) this.#seen.add(item.id);
    if (fresh.length > 0) this.#cursor = Math.min(TICKER_SIZE, feed.length) - 1;
    // The last of them enters first, so that the newest ends on top.
    fresh.reverse().forEach((item, i) => {
      if (i === 0) this.#enter(item);
      else this.#waiting.push(setTimeout(() => this.#enter(item), i * TICKER_STAGGER));
    });
    if (feed.length > TICKER_SIZE) this.#rotation = setInterval(() => this.#rotate(), TICKER_ROTATION);
  }

  /** Stops every timer; the entries stay as they are. */
  dispose(): void {
    this.#dropTimers();
  }

  #enter(item: FeedItem): void {
    this.#show([item, ...this.#entries.filter((e) => e.id !== item.id)].slice(0, TICKER_SIZE));
  }

  #rotate(): void {
    if (this.#entries.length !== TICKER_SIZE) return;
    this.#cursor = (this.#cursor + 1) % this.#feed.length;
    const item = this.#feed[this.#cursor];
    if (this.#entries.some((e) => e.id === item.id)) return;
    this.#show([...this.#entries.slice(1), item]);
  }

  #show(entries: readonly FeedItem[]): void {
    if (entries.length === 0 && this.#entries.length === 0) return;
    this.#entries = entries;
    for (const l of [...this.#listeners]) l();
  }

  #dropTimers(): void {
    for (const t of this.#waiting) clearTimeout(t);
    this.#waiting = [];
    if (this.#rotation !== null) clearInterval(this.#rotation);
    this.#rotation = null;
  }
}
