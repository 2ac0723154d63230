import { describe, expect, it } from 'vitest';
import { MAX_LINES, appendLines, isFollowing, lineColour, shownLines } from '../src/console/log';
import type { GameLogLine } from '../src/bridge/types';

const out = (line: string): GameLogLine => ({ stream: 'stdout', line });

describe('console output', () => {
  it('keeps the newest 3000 lines when a batch brings the total to 3100', () => {
    const before = Array.from({ length: 2900 }, (_, i) => out(`l${i}`));
    const after = appendLines(before, Array.from({ length: 200 }, (_, i) => out(`l${2900 + i}`)));
    expect(after).toHaveLength(MAX_LINES);
    expect(after[0].line).toBe('l100');
    expect(after[after.length - 1].line).toBe('l3099');
  });

  it('filters without regard to case, but colours by the case-sensitive level markers', () => {
    const lines = [out('[Render thread/WARN] Missing'), out('a warn in lower case'), out('info'), { stream: 'stderr' as const, line: 'plain' }];
    const shown = shownLines(lines, 'warn');
    expect(shown.map((l) => l.line)).toStrictEqual(['[Render thread/WARN] Missing', 'a warn in lower case']);
    expect(shown.map(lineColour)).toStrictEqual(['#ffb4ad', 'var(--ink-2)']);
    expect(lineColour(lines[3])).toBe('var(--brand-gold)');
    expect(lineColour(out('java.lang.NullPointerException'))).toBe('#ffb4ad');
    expect(shownLines(lines, '')).toBe(lines);
  });

  it.each([
    [39, true],
    [40, false],
  ])('following at %d px above the bottom: %s', (gap, following) => {
    expect(isFollowing({ scrollHeight: 1000, clientHeight: 300, scrollTop: 700 - gap })).toBe(following);
  });
});
