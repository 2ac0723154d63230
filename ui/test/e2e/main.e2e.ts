import { describe, expect, it } from 'vitest';
import { fail, FakeShell, shot, until, useBrowser, useContext } from './harness';
import { ALEX, MODES, STEVE, backend } from './world';

const env = useBrowser();
const pages = useContext(env, { reducedMotion: 'reduce' });

const open = (defaults = backend(), before?: (s: FakeShell) => Promise<void>) => FakeShell.open(pages.context, `${env.origin}/index.html`, defaults, before);

describe('start-up', () => {
  it('asks modes, accounts and settings first, then the running game, then per-mode facts', async () => {
    const shell = await open();
    await until(() => shell.callsOf('get_install_status').length === MODES.length && shell.callsOf('get_game').length === 1, 'start-up');
    const order = shell.calls.map((c) => (c.cmd === 'plugin:event|listen' ? String(c.args.event) : c.cmd));
    const game = order.indexOf('get_game');
    for (const first of ['get_modes', 'get_accounts', 'get_settings', 'corv://progress', 'corv://game-state', 'corv://modes-changed']) {
      expect(order.indexOf(first), first).toBeGreaterThanOrEqual(0);
      expect(order.indexOf(first), first).toBeLessThan(game);
    }
    expect(order.indexOf('get_install_status')).toBeGreaterThan(order.indexOf('get_modes'));
    // The network content is not built yet in this backend: every mode reads offline.
    await expect.poll(() => shell.page.getByRole('navigation', { name: 'Jeux' }).getByText('Hors ligne').count()).toBe(3);
    await expect.poll(() => shell.page.getByText('Pas encore ouvert').count()).toBe(1);
  });

  it('does not ask for a sign-in when the accounts could not be read', async () => {
    const shell = await open({ ...backend(), get_accounts: () => fail('io') });
    await until(() => shell.callsOf('get_install_status').length > 0, 'start-up');
    await shell.settle();
    expect(await shell.page.getByRole('dialog').count()).toBe(0);
  });
});

describe('sign-in', () => {
  it('adds an offline account from the dialog that opens with no account', async () => {
    const accounts: typeof STEVE[] = [];
    const shell = await open({
      ...backend(),
      get_accounts: () => ({ active: accounts[0]?.uuid ?? null, accounts }),
      add_offline_account: (args) => {
        if (args.username !== 'Steve') return fail('account', 'invalid name');
        accounts.push(STEVE);
        return STEVE;
      },
    });
    const page = shell.page;
    await page.getByRole('heading', { name: 'Bienvenue' }).waitFor();
    expect(await page.getByRole('dialog').getByRole('button', { name: 'Fermer' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'Bienvenue' }).waitFor();
    await shot(page, 'main-no-account');

    await page.getByRole('button', { name: 'Jouer hors ligne' }).click();
    const field = page.getByPlaceholder('Pseudo');
    await field.fill(' ab');
    expect(await page.getByRole('button', { name: 'Continuer' }).isDisabled()).toBe(true);
    await field.fill(' abc');
    await page.getByRole('button', { name: 'Continuer' }).click();
    await page.getByText('Un pseudo fait 3 à 16 caractères : lettres, chiffres ou _.').waitFor();
    expect(shell.callsOf('add_offline_account')[0].args).toStrictEqual({ username: ' abc' });

    await field.fill('Steve');
    await page.getByRole('button', { name: 'Continuer' }).click();
    // The welcome view lasts under a second: the closed dialog and the title bar are what last.
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('banner').getByText('Steve').waitFor();
    await shot(page, 'main-signed-in');
  });

  it('signs in with a device code, and a cancelled outcome returns to the choice', async () => {
    const shell = await open({
      ...backend(),
      begin_microsoft_login: () => ({ userCode: 'ABCD-1234', verificationUri: 'https://login.example.invalid', directUri: 'https://login.example.invalid/?otc=ABCD-1234', expiresInSecs: 900 }),
      open_external: () => null,
      cancel_microsoft_login: () => null,
    });
    const page = shell.page;
    await page.getByRole('button', { name: 'Continuer avec Microsoft' }).click();
    await page.getByRole('button', { name: 'ABCD-1234' }).waitFor();
    expect(shell.callsOf('open_external')[0].args).toStrictEqual({ url: 'https://login.example.invalid/?otc=ABCD-1234' });
    await page.getByRole('button', { name: 'ABCD-1234' }).click();
    expect(await page.evaluate(() => (window as unknown as { __clipboard: string }).__clipboard)).toBe('ABCD-1234');

    await shell.emit('corv://ms-login', { state: 'error', error: { code: 'account', message: 'no game' } });
    await page.getByText("Microsoft n'a pas validé ce compte. Vérifie qu'il possède Minecraft Java Edition.").waitFor();
    await shell.emit('corv://ms-login', { state: 'cancelled' });
    await page.getByRole('button', { name: 'Continuer avec Microsoft' }).waitFor();

    await page.getByRole('button', { name: 'Continuer avec Microsoft' }).click();
    await page.getByRole('button', { name: 'Retour' }).click();
    expect(shell.callsOf('cancel_microsoft_login')).toHaveLength(1);

    await page.getByRole('button', { name: 'Continuer avec Microsoft' }).click();
    await page.getByRole('button', { name: 'ABCD-1234' }).waitFor();
    shell.answer('get_accounts', () => ({ active: ALEX.uuid, accounts: [ALEX] }));
    await shell.emit('corv://ms-login', { state: 'success', account: ALEX });
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await page.getByRole('banner').getByText('Alex').waitFor();
  });

  it('a Microsoft sign-in that cannot start says why, without saying a page has opened', async () => {
    const shell = await open({ ...backend(), begin_microsoft_login: () => fail('network'), cancel_microsoft_login: () => null });
    const page = shell.page;
    await page.getByRole('button', { name: 'Continuer avec Microsoft' }).click();
    const alert = page.getByText('Impossible de joindre Microsoft. Vérifie ta connexion et réessaie.');
    const heading = page.getByRole('heading', { name: 'Connexion Microsoft' });
    await alert.waitFor();
    // The step has slid in once its title lines up with the error under it.
    await expect.poll(async () => (await heading.boundingBox())?.x, { timeout: 10_000 }).toBe((await alert.boundingBox())?.x);
    expect(await page.getByText("La page Microsoft s'est ouverte", { exact: false }).count()).toBe(0);
    expect(shell.callsOf('open_external')).toHaveLength(0);
    await shot(page, 'login-microsoft-offline');
  });

  it('switches and removes accounts from the account menu, with its error lines', async () => {
    let file: { active: string | null; accounts: (typeof STEVE)[] } = { active: STEVE.uuid, accounts: [STEVE, ALEX] };
    const shell = await open({
      ...backend(),
      get_accounts: () => file,
      set_active_account: (args) => {
        file = { ...file, active: String(args.uuid) };
        return null;
      },
      remove_account: () => fail('io'),
    });
    const page = shell.page;
    const banner = page.getByRole('banner');
    await banner.getByRole('button', { name: 'Steve' }).click();
    await page.getByRole('menuitem', { name: /Alex/ }).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await banner.getByRole('button', { name: 'Alex' }).waitFor();
    expect(shell.callsOf('set_active_account')[0].args).toStrictEqual({ uuid: ALEX.uuid });

    await banner.getByRole('button', { name: 'Alex' }).click();
    await page.getByRole('button', { name: 'Retirer Steve' }).click({ force: true });
    await page.getByText("Ce compte n'a pas pu être retiré.").waitFor();
    // Escape leaves the account menu open.
    await page.keyboard.press('Escape');
    expect(await page.getByRole('menu').count()).toBe(1);

    shell.answer('remove_account', (args) => {
      file = { active: null, accounts: file.accounts.filter((a) => a.uuid !== args.uuid) };
      return null;
    });
    await page.getByRole('button', { name: 'Retirer Steve' }).click({ force: true });
    // Steve's row leaves with an animation that moves Alex's: click once it is gone.
    await page.getByRole('button', { name: 'Retirer Steve' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Retirer Alex' }).click({ force: true });
    // The last account gone, the sign-in dialog asks for one.
    await page.getByRole('heading', { name: 'Bienvenue' }).waitFor();
  });
});

describe('play button', () => {
  it('installs, plays and stops a mode through its progress, and shows refusals as sentences', async () => {
    let status = 'notInstalled';
    const shell = await open({
      ...backend([STEVE]),
      get_install_status: () => ({ state: status }),
      get_playtime: (args) => (args.modeId === 'survie' ? 5_400_000 : 0),
      install: () => null,
      play: () => fail('internal', 'play is not available in this build'),
      stop_game: () => null,
    });
    const page = shell.page;
    const button = page.locator('[data-play-button]');
    await page.getByRole('button', { name: 'Installer' }).click();
    // Nothing to take over on this machine: the first-install flow starts the installation by itself.
    await until(() => shell.callsOf('install').length === 1, 'install');
    expect(shell.callsOf('install')[0].args).toStrictEqual({ modeId: 'survie' });
    await page.getByRole('button', { name: 'Continuer en arrière-plan' }).click();

    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await shell.emit('corv://progress', { kind: 'stage', stage: 'client', background: false });
    await page.getByText('Connexion aux serveurs Mojang…').waitFor();
    await page.getByRole('button', { name: 'Installation · 0 %' }).waitFor();
    await shell.emit('corv://progress', { kind: 'files', done_files: 2, total_files: 8, done_bytes: 0, total_bytes: 0, background: false });
    await page.getByText('2 fichiers sur 8').waitFor();
    await shell.emit('corv://progress', { kind: 'files', done_files: 3, total_files: 8, done_bytes: 3 * 1048576, total_bytes: 12 * 1048576, background: false });
    await page.getByText('Téléchargement du jeu').waitFor();
    await page.getByText('3,0 Mo sur 12,0 Mo').waitFor();
    await page.getByRole('button', { name: 'Installation · 25 %' }).waitFor();
    // Another mode cannot start while this one installs.
    await page.locator('[data-mode-id="factions"]').click();
    expect(await page.getByRole('button', { name: 'Installer' }).isDisabled()).toBe(true);
    await page.locator('[data-mode-id="survie"]').click();
    await shot(page, 'main-installing');

    status = 'ready';
    await shell.emit('corv://progress', { kind: 'finished', background: false });
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false });
    await page.getByRole('button', { name: 'Jouer' }).waitFor();
    await page.getByText('1,5 h de jeu').waitFor();

    await page.getByRole('button', { name: 'Jouer' }).click();
    await page.getByText('Le launcher a rencontré un problème.').waitFor();
    await page.getByText('play is not available in this build').waitFor();
    await shot(page, 'main-error');

    shell.answer('play', () => null);
    await page.getByRole('button', { name: 'Jouer' }).click();
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false });
    await page.getByRole('button', { name: 'Arrêter' }).waitFor();
    expect(await page.getByText('Le launcher a rencontré un problème.').count()).toBe(0);

    // While it runs, another mode offers no Stop button and cannot start.
    await page.locator('[data-mode-id="factions"]').click();
    await page.getByRole('region', { name: 'Factions' }).waitFor();
    expect(await button.getAttribute('data-play-button')).toBe('play');
    expect(await button.isDisabled()).toBe(true);
    await page.locator('[data-mode-id="survie"]').click();
    await shot(page, 'main-running');

    await page.getByRole('button', { name: 'Arrêter' }).click();
    expect(shell.callsOf('stop_game')).toHaveLength(1);
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, exitCode: 0 });
    await page.getByRole('button', { name: 'Jouer' }).waitFor();

    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, error: { code: 'game_crashed', message: 'exit code 1' } });
    await page.getByText("Le jeu s'est fermé tout seul.").waitFor();
    shell.answer('open_console', () => null);
    await page.getByRole('button', { name: 'Ouvrir la console' }).click();
    expect(shell.callsOf('open_console')).toHaveLength(1);
  });

  it('shows a busy end of a job with its own cause and what to do', async () => {
    const shell = await open({ ...backend([STEVE]), get_install_status: () => ({ state: 'ready' }) });
    const page = shell.page;
    await page.getByRole('button', { name: 'Jouer' }).waitFor();
    const ends = [
      ['runtimeChanged', 'Java a changé pendant le lancement du jeu. Relance la partie.'],
      ['versionInUse', "Cette version de Minecraft est utilisée par une partie ou par une autre installation. Attends qu'elle se termine ou ferme le jeu, puis réessaie."],
    ] as const;
    for (const [cause, sentence] of ends) {
      await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
      await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, error: { code: 'busy', message: 'english', cause } });
      await page.getByRole('alert').getByText(sentence).waitFor();
      expect(await page.getByText('english').count()).toBe(0);
    }
  });

  it("a busy refusal of the mode's own job changes nothing on screen", async () => {
    const shell = await open({ ...backend([STEVE]), get_install_status: () => ({ state: 'ready' }), play: () => fail('busy') });
    const page = shell.page;
    await page.getByRole('button', { name: 'Jouer' }).waitFor();
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'verifying', background: false });
    await page.getByRole('button', { name: /Vérification/ }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
  });
});

describe('timers', () => {
  it('polls every 20 s, not while hidden, and at once when shown again', async () => {
    const shell = await open({ ...backend([STEVE]), get_player_counts: () => ({ players: { survie: 1234 }, status: { survie: 'online', factions: 'maintenance' } }) }, (s) =>
      s.page.clock.install(),
    );
    const page = shell.page;
    const polls = () => shell.callsOf('get_player_counts').length;
    await until(() => polls() === 1, 'first poll');
    await page.getByText('En maintenance').waitFor();
    await page.clock.runFor(20_000);
    await until(() => polls() === 2, 'second poll');
    await shell.emit('corv://visibility', { visible: false });
    await page.clock.runFor(100_000);
    await shell.settle();
    expect(polls()).toBe(2);
    await shell.emit('corv://visibility', { visible: true });
    await until(() => polls() === 3, 'poll on showing');
  });
});

describe('mode rail', () => {
  it('moves a mode with Alt+arrows and stores the order, and nothing past the ends', async () => {
    const shell = await open(backend([STEVE]));
    const page = shell.page;
    const first = page.locator('[data-mode-id="survie"]');
    await first.focus();
    await page.keyboard.press('Alt+ArrowUp');
    expect(shell.callsOf('set_mode_order')).toHaveLength(0);
    await page.keyboard.press('Alt+ArrowDown');
    await until(() => shell.callsOf('set_mode_order').length === 1, 'order stored');
    expect(shell.callsOf('set_mode_order')[0].args).toStrictEqual({ order: ['skyblock', 'survie', 'factions', 'creatif'] });
    const ids = await page.locator('[data-mode-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-mode-id')));
    expect(ids).toStrictEqual(['skyblock', 'survie', 'factions', 'creatif']);
    await page.locator('[data-mode-id="creatif"]').focus();
    await page.keyboard.press('Alt+ArrowDown');
    await shell.settle();
    expect(shell.callsOf('set_mode_order')).toHaveLength(1);
  });
});

describe('settings', () => {
  it('saves once, at closing, a change made 100 ms before, and nothing for an undone change', async () => {
    const shell = await open(backend([STEVE]), (s) => s.page.clock.install());
    const page = shell.page;
    await page.getByRole('button', { name: 'Paramètres' }).click();
    // From here on the page's time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.getByText('15,5 Go détectés sur cet ordinateur.', { exact: false }).waitFor();
    await page.getByText('Corvath 1.4.0').waitFor();
    await shot(page, 'main-settings');
    const discord = page.getByRole('switch', { name: /Afficher mon activité sur Discord/ });
    await discord.click();
    await discord.click();
    await page.clock.runFor(400);
    expect(shell.callsOf('set_settings')).toHaveLength(0);

    await discord.click();
    await page.clock.runFor(100);
    await page.keyboard.press('Escape');
    await page.clock.runFor(400);
    await shell.settle();
    expect(shell.callsOf('set_settings').map((c) => (c.args.settings as { discordPresence: boolean }).discordPresence)).toStrictEqual([false]);
  });

  it('lowers the memory to the budget when automatic memory is switched off', async () => {
    const shell = await open({ ...backend([STEVE]), get_memory_budget: () => ({ totalMb: 3000, maxMb: 2048 }) });
    const page = shell.page;
    await page.getByRole('button', { name: 'Paramètres' }).click();
    await page.getByText("Chaque mode reçoit ce qu'il lui faut, jusqu'à 2 Go.", { exact: false }).waitFor();
    await page.getByRole('switch', { name: /Mémoire automatique/ }).click();
    await page.getByText('2 Go', { exact: true }).waitFor();
    await until(() => shell.callsOf('set_settings').length === 1, 'save');
    expect(shell.callsOf('set_settings')[0].args.settings).toMatchObject({ memoryAuto: false, maxMemoryMb: 2048 });
  });

  it('confirms before deleting everything and says why a deletion was refused', async () => {
    const shell = await open({ ...backend([STEVE]), purge_data: () => fail('already_running') });
    const page = shell.page;
    await page.getByRole('button', { name: 'Paramètres' }).click();
    await page.getByRole('button', { name: 'Supprimer toutes mes données' }).click();
    await page.getByRole('heading', { name: 'Supprimer toutes tes données ?' }).waitFor();
    await page.getByRole('button', { name: 'Tout supprimer' }).click();
    await page.getByText("Arrête la partie ou l'installation en cours, puis réessaie.").waitFor();
    expect(shell.callsOf('purge_data')).toHaveLength(1);
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'Supprimer toutes tes données ?' }).waitFor({ state: 'detached' });
    // The settings dialog under it is still open.
    await page.getByRole('heading', { name: 'Paramètres' }).waitFor();
  });
});
