// The console's own state: the game's output as it arrives, capped so that a
// chatty game cannot grow the page without bound.
import type { GameLogLine } from '../bridge/types';

export const MAX_LINES = 3000;
export const FOLLOW_SLACK_PX = 40;

export function appendLines(lines: GameLogLine[], batch: GameLogLine[]): GameLogLine[] {
  const all = lines.concat(batch);
  return all.length > MAX_LINES ? all.slice(all.length - MAX_LINES) : all;
}

export function shownLines(lines: GameLogLine[], filter: string): GameLogLine[] {
  if (filter === '') return lines;
  const needle = filter.toLowerCase();
  return lines.filter((l) => l.line.toLowerCase().includes(needle));
}

// The colour test is case-sensitive on purpose: the game's own level markers.
export function lineColour(l: GameLogLine): string {
  if (l.stream === 'stderr') return 'var(--brand-gold)';
  if (l.line.includes('WARN') || l.line.includes('ERROR') || l.line.includes('Exception')) return '#ffb4ad';
  return 'var(--ink-2)';
}

export function isFollowing(el: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK_PX;
}

export const STATE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  installing: 'Installation',
  updating: 'Mise à jour',
  verifying: 'Vérification',
  running: 'En jeu',
  stopped: 'Arrêté',
});
