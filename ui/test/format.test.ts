import { describe, expect, it } from 'vitest';
import { formatBytes, formatCount, formatMemory, formatNumber, formatPlaytime, percentOf } from '../src/shared/format';

// fr-FR groups digits with a narrow no-break space.
const NNBSP = '\u202f';

describe('French formatting', () => {
  it.each([
    [0, '0 o'],
    [-5, '0 o'],
    [1023, '1023 o'],
    [1536, '1,5 Ko'],
    [1048576, '1,0 Mo'],
    [2 * 1024 ** 4, '2048,0 Go'],
  ])('formatBytes(%d) = %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [999, '999'],
    [1500, '1,5 k'],
    [2000, '2 k'],
    [12345, '12 k'],
    [9999, '10,0 k'],
    [2500000, '2,5 M'],
    [3_000_000_000, '3 Md'],
  ])('formatCount(%d) = %s', (n, text) => expect(formatCount(n)).toBe(text));

  it.each([
    [4096, '4 Go'],
    [1536, '1,5 Go'],
    [3000, '2,9 Go'],
    [4608, '4,5 Go'],
  ])('formatMemory(%d) = %s', (mb, text) => expect(formatMemory(mb)).toBe(text));

  it.each([
    [30_000, '1 min de jeu'],
    [59 * 60_000 + 40_000, '60 min de jeu'],
    [3_600_000, '1 h de jeu'],
    [5_400_000, '1,5 h de jeu'],
    [12 * 3_600_000 + 40 * 60_000, '13 h de jeu'],
  ])('formatPlaytime(%d) = %s', (ms, text) => expect(formatPlaytime(ms)).toBe(text));

  it.each([
    [2, 8, 25],
    [1, 3, 33],
    [5, 0, 0],
    [5, -1, 0],
    [12, 10, 100],
  ])('percentOf(%d, %d) = %d', (done, total, p) => expect(percentOf(done, total)).toBe(p));

  it('groups digits the French way', () => {
    expect(formatNumber(1234567)).toBe(`1${NNBSP}234${NNBSP}567`);
  });
});
