// The posts the player has opened on this machine, kept in the web view's local
// storage so that new posts stand out across runs.

import { useSyncExternalStore } from 'react';

export const NEWS_READ_KEY = 'corv.news.read';
export const NEWS_READ_LIMIT = 400;

/** The stored list; anything unreadable counts as empty and entries that are not texts are dropped. */
export function parseReadList(text: string | null): string[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is string => typeof v === 'string').slice(-NEWS_READ_LIMIT);
}

/** The list with `id` appended, oldest ids dropped past the limit; null when it is already there. */
export function withRead(list: readonly string[], id: string): string[] | null {
  if (list.includes(id)) return null;
  return [...list, id].slice(-NEWS_READ_LIMIT);
}

export interface ReadStore {
  ids(): ReadonlySet<string>;
  mark(id: string): void;
  subscribe(listener: () => void): () => void;
}

export function createReadStore(storage: Pick<Storage, 'getItem' | 'setItem'> | null): ReadStore {
  let list: string[];
  try {
    list = parseReadList(storage?.getItem(NEWS_READ_KEY) ?? null);
  } catch {
    list = [];
  }
  let set: ReadonlySet<string> = new Set(list);
  const listeners = new Set<() => void>();
  return {
    ids: () => set,
    mark(id) {
      const next = withRead(list, id);
      if (!next) return;
      list = next;
      set = new Set(list);
      try {
        storage?.setItem(NEWS_READ_KEY, JSON.stringify(list));
      } catch {
        // A full or refused storage only loses the remembering.
      }
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

let pageStore: ReadStore | null = null;

/** The page's read store, read from local storage once, when first asked for. */
export function newsReadStore(): ReadStore {
  pageStore ??= createReadStore(pageStorage());
  return pageStore;
}

export function markNewsRead(id: string): void {
  newsReadStore().mark(id);
}

export function useNewsRead(): ReadonlySet<string> {
  const store = newsReadStore();
  return useSyncExternalStore(store.subscribe, store.ids);
}
