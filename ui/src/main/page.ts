// Page-wide singletons of the main window: whether it is shown, and the one
// table of mode-news fetch times.
import { useEffect } from 'react';
import type { ModeNews } from '../bridge/types';
import { launcherStore, useLauncher } from '../shared/store';
import { createModeNews, createVisibility } from './startup';

export const pageVisibility = createVisibility();
const modeNews = createModeNews(launcherStore, pageVisibility);

/** Keeps the news of `modeId` fresh while the calling view shows it. */
export function useModeNews(modeId: string | null): ModeNews | undefined {
  useEffect(() => (modeId ? modeNews.watch(modeId) : undefined), [modeId]);
  return useLauncher((s) => (modeId ? s.news[modeId] : undefined));
}
