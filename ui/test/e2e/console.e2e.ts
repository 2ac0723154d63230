import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FakeShell, SCREENSHOTS, keepOnLoopback, useBrowser } from './harness';

const env = useBrowser();

describe('console window', () => {
  it('keeps the newest 3000 lines, filters without case, colours by stream and level', async () => {
    const context = await env.browser.newContext({ viewport: { width: 900, height: 560 } });
    await keepOnLoopback(context);
    const shell = await FakeShell.open(context, `${env.origin}/console.html`, { get_game: () => null, 'plugin:window|is_maximized': () => false });
    const page = shell.page;
    await page.getByText('En attente de la sortie du jeu…').waitFor();
    expect(await page.locator('[data-console-state]').textContent()).toBe('Arrêté');

    await shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false });
    for (let b = 0; b < 31; b++) {
      const batch = Array.from({ length: 100 }, (_, i) => ({ stream: 'stdout', line: `[main/INFO] line ${b * 100 + i}` }));
      await shell.emit('corv://game-log', batch);
    }
    const rows = page.locator('[data-console-body] > div:not(:last-child)');
    await expect.poll(() => rows.count()).toBe(3000);
    expect(await rows.first().textContent()).toBe('[main/INFO] line 100');

    await shell.emit('corv://game-log', [
      { stream: 'stdout', line: '[Render thread/WARN] Missing sound' },
      { stream: 'stdout', line: 'a warn in lower case' },
      { stream: 'stderr', line: 'java.lang.IllegalStateException: boom' },
    ]);
    // A background state changes nothing; a stopped one keeps the lines.
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'updating', background: true });
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, exitCode: 1 });
    await page.getByText('Arrêté · code 1').waitFor();
    await shot(page);

    await page.locator('#console-filter').fill('warn');
    await expect.poll(() => rows.count()).toBe(2);
    const colours = await rows.evaluateAll((els) => els.map((e) => (e as HTMLElement).style.color));
    expect(colours[0]).toBe('rgb(255, 180, 173)');
    expect(colours[1]).toBe('var(--ink-2)');
    await page.locator('#console-filter').fill('nothing like it');
    await page.getByText('Aucune ligne ne correspond au filtre.').waitFor();
    await page.locator('#console-filter').fill('');

    await page.getByRole('button', { name: 'Copier tout' }).click();
    const copied = await page.evaluate(() => (window as unknown as { __clipboard: string }).__clipboard);
    expect(copied.split('\n')).toHaveLength(3000);
    expect(copied.endsWith('java.lang.IllegalStateException: boom')).toBe(true);

    // Scrolling up stops following; the pill brings it back.
    const body = page.locator('[data-console-body]');
    await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByRole('button', { name: 'Suivre la sortie' }).waitFor({ state: 'detached' });
    await body.evaluate((el) => (el.scrollTop = 0));
    await page.getByRole('button', { name: 'Suivre la sortie' }).click();
    await page.getByRole('button', { name: 'Suivre la sortie' }).waitFor({ state: 'detached' });

    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await page.getByText('En attente de la sortie du jeu…').waitFor();
    expect(await page.locator('[data-console-state]').textContent()).toBe('Installation');
    await context.close();

    async function shot(p: typeof page) {
      await p.screenshot({ path: join(SCREENSHOTS, 'console.png') });
    }
  });
});
