// The window's endless animations on the page's slow clock: the aurora's drift
// and the live dots' halo run while the window is looked at, and stand still
// while it is not focused, hidden to the tray or a game runs.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { FakeShell, shot, useBrowser, useContext } from './harness';
import { STEVE, backend } from './world';

const env = useBrowser();
const moving = useContext(env, { reducedMotion: 'no-preference' });
const reduced = useContext(env, { reducedMotion: 'reduce' });

const world = {
  ...backend([STEVE]),
  get_player_counts: () => ({ players: { survie: 1234, skyblock: 56, factions: 7 }, status: {} }),
  get_discord_online: () => 4321,
};

/** The blobs' places and the dots' halos as the page has them now. */
function look(page: Page) {
  return page.evaluate(() => ({
    blobs: [...document.querySelectorAll<HTMLElement>('[data-aurora-blob]')].map((e) => e.style.transform).join(' | '),
    halos: [...document.querySelectorAll<HTMLElement>('.live-dot, .live-dot-sm')].map((e) => e.style.getPropertyValue('--ping-scale')),
  }));
}

async function openAtRest(context: typeof moving.context) {
  const shell = await FakeShell.open(context, `${env.origin}/index.html`, world, (s) => s.page.clock.install());
  const page = shell.page;
  await page.locator('.live-dot, .live-dot-sm').nth(3).waitFor({ state: 'attached' });
  await page.clock.runFor(1000);
  return shell;
}

describe('the window at rest', () => {
  it('drifts the aurora and pings the live dots only while the window is looked at, going on from where they stood', async () => {
    const shell = await openAtRest(moving.context);
    const page = shell.page;
    const first = await look(page);
    expect(first.blobs).toMatch(/translate\(/);
    expect(first.halos.every((s) => s !== '')).toBe(true);
    await page.clock.runFor(1000);
    const second = await look(page);
    expect(second.blobs).not.toBe(first.blobs);
    // The halo stands still for the last part of its cycle, wherever the
    // page's clock stood when it opened: over a whole cycle it moves.
    const halos = new Set<string>();
    for (let step = 0; step < 18; step++) {
      await page.clock.runFor(100);
      halos.add((await look(page)).halos.join(' | '));
    }
    expect(halos.size).toBeGreaterThan(1);
    await shot(page, 'main-aurora-at-rest');

    const stops: [string, () => Promise<unknown>, () => Promise<unknown>][] = [
      ['unfocused', () => page.evaluate(() => window.dispatchEvent(new Event('blur'))), () => page.evaluate(() => window.dispatchEvent(new Event('focus')))],
      ['hidden to the tray', () => shell.emit('corv://visibility', { visible: false }), () => shell.emit('corv://visibility', { visible: true })],
      [
        'a game running',
        () => shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false }),
        () => shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false }),
      ],
    ];
    for (const [why, stop, resume] of stops) {
      await page.clock.runFor(700);
      await stop();
      const held = await look(page);
      // The halos lie hidden under their dots; the blobs stay where they are.
      expect(held.halos.every((s) => s === ''), why).toBe(true);
      await page.clock.runFor(5000);
      // A layer on its way out when the hold began may have gone meanwhile:
      // every blob still there stands where it stood.
      expect(held.blobs.split(' | '), why).toEqual(expect.arrayContaining((await look(page)).blobs.split(' | ')));
      await resume();
      await page.clock.runFor(100);
      // No jump: the blobs go on from their place, by a step at most.
      const x = (blobs: string) => Number(/translate\(([-\d.]+)px/.exec(blobs)?.[1]);
      expect(Math.abs(x((await look(page)).blobs) - x(held.blobs)), why).toBeLessThan(6);
      expect((await look(page)).halos.every((s) => s !== ''), why).toBe(true);
      await page.clock.runFor(1000);
      expect((await look(page)).blobs, why).not.toBe(held.blobs);
    }
  });

  it('leaves everything still when the system asks for reduced motion', async () => {
    const shell = await openAtRest(reduced.context);
    const page = shell.page;
    await page.clock.runFor(3000);
    const still = await look(page);
    // No blob has been moved (a layer on its way out may still be there beside the mode's).
    expect(still.blobs).toMatch(/^[ |]+$/);
    expect(still.halos.every((s) => s === '')).toBe(true);
  });
});
