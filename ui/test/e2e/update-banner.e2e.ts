import { describe, expect, it } from 'vitest';
import { fail, FakeShell, ok, type Reply, shot, until, useBrowser, useContext } from './harness';
import { STEVE, backend } from './world';

const env = useBrowser();
const pages = useContext(env);

const descriptor = (version: string) => ({ rid: 7, currentVersion: '1.4.0', version, date: '2026-12-14T00:00:00Z', body: 'Notes', rawJson: { version } });

function deferred() {
  let settle!: (r: { status: number; body: unknown }) => void;
  const pending = new Promise<{ status: number; body: unknown }>((r) => (settle = r));
  return { reply: { pending } as Reply, settle };
}

// The page's clock is the test's: installed before the page loads, paused once the banner shows.
async function openWithClock(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const shell = await FakeShell.open(pages.context, `${env.origin}/index.html`, { ...backend([STEVE]), ...answers }, (s) => s.page.clock.install());
  return shell;
}

const countdownOf = async (shell: FakeShell) => {
  const text = await shell.page.locator('[data-update-phase] button').first().innerText();
  const m = /^Mettre à jour \((\d+) s\)$/.exec(text);
  if (!m) throw new Error(`no countdown in ${JSON.stringify(text)}`);
  return Number(m[1]);
};

describe('update banner', () => {
  it('announces a version, counts down, pauses while a job installs, installs at once with its progress and restarts', async () => {
    const install = deferred();
    const shell = await openWithClock({
      'plugin:updater|check': () => descriptor('1.5.0'),
      'plugin:updater|download_and_install': () => install.reply,
      'plugin:process|restart': () => null,
    });
    const page = shell.page;
    const banner = page.locator('[data-update-phase]');
    await page.getByText('Mise à jour 1.5.0').waitFor();
    await page.clock.pauseAt(Date.now() + 5000);
    const start = await countdownOf(shell);
    expect(start).toBeGreaterThan(0);
    await page.clock.runFor(3000);
    await expect.poll(() => countdownOf(shell)).toBe(start - 3);
    // The bar along the bottom follows the countdown.
    const barWidth = () => banner.locator('[data-countdown-bar]').evaluate((e) => (e as HTMLElement).style.width);
    expect(parseFloat(await barWidth())).toBeCloseTo(((start - 3) / 60) * 100, 3);
    await shot(page, 'update-banner-available');

    // A foreground install holds the countdown; a running game would not.
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await page.getByText("En pause pendant l'installation en cours").waitFor();
    await page.clock.runFor(10_000);
    expect(await countdownOf(shell)).toBe(start - 3);
    await shot(page, 'update-banner-paused');
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false });
    await page.getByText("En pause pendant l'installation en cours").waitFor({ state: 'detached' });
    await page.clock.runFor(999);
    expect(await countdownOf(shell)).toBe(start - 3);
    await page.clock.runFor(1);
    await expect.poll(() => countdownOf(shell)).toBe(start - 4);

    await page.getByRole('button', { name: /^Mettre à jour \(/ }).click();
    await until(() => shell.callsOf('plugin:updater|download_and_install').length === 1, 'the download');
    const args = shell.callsOf('plugin:updater|download_and_install')[0].args;
    expect(args.rid).toBe(7);
    expect(String(args.onEvent)).toMatch(/^__CHANNEL__:\d+$/);
    await page.getByText('Téléchargement · 0 %').waitFor();
    await shell.channel(args.onEvent, 0, { event: 'Started', data: { contentLength: 4000 } });
    await shell.channel(args.onEvent, 1, { event: 'Progress', data: { chunkLength: 1000 } });
    await page.getByText('Téléchargement · 25 %').waitFor();
    // A game job that starts now does not stop the download.
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await shell.channel(args.onEvent, 2, { event: 'Progress', data: { chunkLength: 2030 } });
    await page.getByText('Téléchargement · 76 %').waitFor();
    await shot(page, 'update-banner-downloading');
    await shell.channel(args.onEvent, 3, { event: 'Finished' });
    await page.getByText('Téléchargement · 100 %').waitFor();
    install.settle({ status: 200, body: null });
    await page.getByText('Redémarrage…').waitFor();
    await until(() => shell.callsOf('plugin:process|restart').length === 1, 'the restart');
    expect(await banner.getAttribute('data-update-phase')).toBe('ready');
  });

  it('installs by itself when the countdown ends, shows a failure and retries it', async () => {
    let attempts = 0;
    const shell = await openWithClock({
      'plugin:updater|check': () => descriptor('1.5.0'),
      'plugin:updater|download_and_install': () => {
        attempts++;
        return attempts === 1 ? fail('io', 'this installation must be updated with the system package manager') : ok(null);
      },
      'plugin:process|restart': () => fail('internal', 'no'),
    });
    const page = shell.page;
    await page.getByText('Mise à jour 1.5.0').waitFor();
    await page.clock.pauseAt(Date.now() + 5000);
    await page.clock.runFor(61_000);
    const error = page.getByText('this installation must be updated with the system package manager');
    await error.waitFor();
    expect(await error.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 180, 173)');
    await shot(page, 'update-banner-error');
    // No check runs while an error shows.
    const checks = shell.callsOf('plugin:updater|check').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await shell.settle();
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(checks);

    await page.getByRole('button', { name: 'Réessayer' }).click();
    // A restart that fails leaves the banner on its last words.
    await page.getByText('Redémarrage…').waitFor();
    await until(() => shell.callsOf('plugin:process|restart').length === 1, 'the restart');
    expect(attempts).toBe(2);
  });

  it('forgets a dismissed version only for a newer one, and checks on every focus while idle', async () => {
    let offered = descriptor('1.5.0');
    const shell = await FakeShell.open(pages.context, `${env.origin}/index.html`, { ...backend([STEVE]), 'plugin:updater|check': () => offered });
    const page = shell.page;
    const banner = page.locator('[data-update-phase]');
    await page.getByText('Mise à jour 1.5.0').waitFor();
    const close = page.getByRole('button', { name: 'Fermer et annuler la mise à jour automatique' });
    expect(await close.getAttribute('title')).toBe('Fermer et annuler la mise à jour automatique');
    await close.click();
    await expect.poll(() => banner.getAttribute('data-update-phase')).toBe('idle');
    await expect.poll(() => banner.evaluate((e) => getComputedStyle(e).opacity)).toBe('0');
    expect(await banner.getAttribute('aria-hidden')).toBe('true');

    const checks = shell.callsOf('plugin:updater|check').length;
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => shell.callsOf('plugin:updater|check').length === checks + 3, 'a check per focus');
    expect(await banner.getAttribute('data-update-phase')).toBe('idle');

    offered = descriptor('1.6.0');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByText('Mise à jour 1.6.0').waitFor();
    await expect.poll(() => banner.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');

    // A reload forgets the dismissal.
    offered = descriptor('1.5.0');
    await page.reload();
    await page.getByText('Mise à jour 1.5.0').waitFor();
  });
});
