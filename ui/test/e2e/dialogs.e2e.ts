import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { FakeShell, SCREENSHOTS, fail, keepOnLoopback, ok, useBrowser, type Answer } from './harness';
import { STEVE, backend } from './world';
import { OPTIONS, RESOURCE_PACKS, SHADER_PACKS, held, hits, importSources, modEntry, overview, plan } from './mods-world';

const env = useBrowser();
let context: BrowserContext;

beforeEach(async () => {
  context = await env.browser.newContext({ viewport: { width: 1280, height: 760 }, reducedMotion: 'reduce' });
  await keepOnLoopback(context);
});

afterEach(async () => {
  await context.close();
});

const installed = (extra: Record<string, Answer> = {}): Record<string, Answer> => ({
  ...backend([STEVE]),
  get_install_status: () => ({ state: 'ready' }),
  ...extra,
});
const open = (defaults: Record<string, Answer>, before?: (s: FakeShell) => Promise<void>) => FakeShell.open(context, `${env.origin}/index.html`, defaults, before);
const shot = (page: Page, name: string) => page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
const until = async (check: () => boolean, what: string) => {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
};
const dialog = (page: Page, name: string | RegExp) => page.getByRole('dialog', { name });

const SODIUM = modEntry('AANobbMI', 'Sodium', { description: 'Le moteur de rendu qui rend le jeu fluide.' });
const IRIS = modEntry('YL57xq9U', 'Iris', { explicit: false, enabled: false });

describe('mods dialog', () => {
  it('searches at once, then 350 ms after typing; pages with "Voir plus"; drops superseded answers', async () => {
    const pending: ReturnType<typeof held>[] = [];
    const shell = await open(
      installed({
        mods_overview: () => ok(overview([SODIUM])),
        mods_search: (args) => {
          if (args.query === '') return { hits: hits('mod', Number(args.offset), Number(args.offset) === 0 ? 24 : 6), total: 30, offset: args.offset };
          const h = held();
          pending.push(h);
          return h.reply;
        },
      }),
      (s) => s.page.clock.install(),
    );
    const page = shell.page;
    const searches = () => shell.callsOf('mods_search');
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const mods = dialog(page, 'Mods · Survie');
    await mods.getByText('Mod 23', { exact: true }).waitFor();
    expect(searches().map((c) => c.args)).toStrictEqual([{ modeId: 'survie', query: '', category: null, sort: 'downloads', offset: 0 }]);
    await mods.getByText('30 résultats').waitFor();
    await mods.getByText('1.21.4 · Fabric 0.16.9').waitFor();
    await mods.getByText('4 mods du pack, 1 ajouté').waitFor();
    await shot(page, 'mods-explorer');

    await mods.getByRole('button', { name: 'Voir plus' }).click();
    await mods.getByText('Mod 29', { exact: true }).waitFor();
    expect(searches()[1].args).toMatchObject({ query: '', offset: 24 });
    expect(await mods.getByRole('button', { name: 'Voir plus' }).count()).toBe(0);

    // From here on the page's time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 60_000);
    const field = mods.getByPlaceholder('Chercher un mod pour 1.21.4');
    await field.fill('sod');
    await page.clock.runFor(300);
    expect(searches()).toHaveLength(2);
    await page.clock.runFor(60);
    await until(() => searches().length === 3, 'the search for "sod"');
    expect(searches()[2].args).toStrictEqual({ modeId: 'survie', query: 'sod', category: null, sort: 'relevance', offset: 0 });

    await mods.getByRole('button', { name: 'Perfs' }).click();
    await page.clock.runFor(360);
    await until(() => searches().length === 4, 'the search in a category');
    expect(searches()[3].args).toMatchObject({ query: 'sod', category: 'optimization' });

    // The earlier search answers first: its hits never show and it does not end the loading.
    const results = mods.locator('[aria-busy]');
    pending[0].ok({ hits: hits('stale', 0, 1), total: 1, offset: 0 });
    await shell.settle();
    expect(await mods.getByText('Stale 0').count()).toBe(0);
    expect(await results.getAttribute('aria-busy')).toBe('true');
    pending[1].ok({ hits: hits('sodium', 0, 2), total: 2, offset: 0 });
    await mods.getByText('Sodium 1', { exact: true }).waitFor();
    expect(await mods.getByText('Mod 0', { exact: true }).count()).toBe(0);
    expect(await results.getAttribute('aria-busy')).toBe('false');

    await field.fill('zzz');
    await page.clock.runFor(360);
    await until(() => searches().length === 5, 'the search for "zzz"');
    pending[2].ok({ hits: [], total: 0, offset: 0 });
    await mods.getByText('Rien ne correspond').waitFor();
    await mods.getByText('Aucun mod pour 1.21.4 en Fabric sous ce nom.').waitFor();

    // A query of spaces waits like any typing and searches by downloads.
    await field.fill('   ');
    await page.clock.runFor(300);
    expect(searches()).toHaveLength(5);
    await page.clock.runFor(60);
    await until(() => searches().length === 6, 'the search for spaces');
    expect(searches()[5].args).toMatchObject({ query: '', sort: 'downloads', category: 'optimization' });
  });

  it('installs from a card with its progress, then shows the plan warnings; a failed removal puts the card back', async () => {
    let list = [SODIUM];
    const install = held();
    const shell = await open(
      installed({
        mods_overview: () => ok(overview(list)),
        mods_search: () => ({ hits: [{ ...hits('mod', 0, 1)[0], project: 'YL57xq9U', title: 'Iris Shaders' }, { ...hits('mod', 1, 1)[0], project: SODIUM.project, title: 'Sodium' }], total: 2, offset: 0 }),
        mods_install: () => install.reply,
        mods_remove: () => fail('io'),
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const mods = dialog(page, 'Mods · Survie');
    await mods.getByRole('button', { name: 'Installer' }).click();
    await mods.getByRole('progressbar', { name: 'Installation' }).waitFor();
    await mods.getByText('0 %', { exact: true }).waitFor();
    expect(shell.callsOf('mods_install')[0].args).toStrictEqual({ modeId: 'survie', project: 'YL57xq9U' });
    // Only the downloads of the "mods" stage move the bar.
    await shell.emit('corv://progress', { kind: 'files', done_files: 1, total_files: 4, done_bytes: 900, total_bytes: 1000, background: false });
    await shell.emit('corv://progress', { kind: 'stage', stage: 'mods', background: false });
    await shell.emit('corv://progress', { kind: 'files', done_files: 1, total_files: 4, done_bytes: 400, total_bytes: 1000, background: false });
    await mods.getByText('40 %').waitFor();
    await shot(page, 'mods-installing');

    list = [SODIUM, modEntry('YL57xq9U', 'Iris Shaders'), modEntry('P7dR8mSH', 'Fabric API', { explicit: false })];
    install.ok(plan({ conflicts: [{ project: 'YL57xq9U', with: 'optifabric' }], blockers: [{ kind: 'missingDependency', project: 'YL57xq9U', dep: 'P7dR8mSH' }] }));
    const warnings = mods.getByRole('alert');
    await warnings.getByText('Iris Shaders est incompatible avec optifabric, qui est installé. Garder les deux fera probablement planter le jeu.').waitFor();
    await warnings.getByText('Fabric API est requis par Iris Shaders mais introuvable pour cette version : le mod peut ne pas fonctionner.').waitFor();
    await mods.getByRole('button', { name: 'Retirer Iris Shaders' }).waitFor();
    expect(shell.callsOf('mods_search')).toHaveLength(1);
    await shot(page, 'mods-install-warnings');

    await mods.getByRole('button', { name: "Masquer l'avertissement" }).click();
    expect(await mods.getByRole('alert').count()).toBe(0);
    await mods.getByRole('button', { name: 'Retirer Sodium' }).click();
    await mods.getByText("Le launcher n'a pas pu écrire dans le dossier du mode.").waitFor();
    await mods.getByRole('button', { name: 'Retirer Sodium' }).waitFor();
    expect(shell.callsOf('mods_remove')[0].args).toStrictEqual({ modeId: 'survie', project: SODIUM.project });
  });

  it('Mes mods: removes at once and rolls back a failure; the version picker; the pack and the pending banner', async () => {
    const removal = held();
    const shell = await open(
      installed({
        mods_overview: () => ok(overview([SODIUM, IRIS], { pending: true, manual: ['Xaeros_Minimap-24.6.jar.disabled'] })),
        mods_search: () => ({ hits: [], total: 0, offset: 0 }),
        mods_updates: () => ({ [SODIUM.project]: 'sodium-v3', removed: 'x' }),
        mods_remove: () => removal.reply,
        mods_project: () => ({
          project: SODIUM.project,
          versions: [
            { id: 'sodium-v3', name: 'Sodium 0.6.6', versionType: 'release', datePublished: '2026-11-20T10:00:00Z' },
            { id: 'sodium-v2b', name: 'Sodium 0.6.6-beta.2', versionType: 'beta', datePublished: 'garbage' },
          ],
        }),
        mods_set_version: () => null,
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const mods = dialog(page, 'Mods · Survie');
    await mods.getByRole('tab', { name: /Mes mods/ }).click();
    await mods.getByText('2 mods · 1 mise à jour disponible').waitFor();
    await mods.getByText('Vos changements seront appliqués au prochain lancement du jeu.').waitFor();
    await mods.getByText("Installé parce qu'un autre mod en a besoin.").waitFor();
    await mods.getByText('Xaeros Minimap', { exact: true }).waitFor();
    await shot(page, 'mods-installed');

    await mods.getByRole('button', { name: 'Changer la version de Sodium' }).click();
    const versions = mods.getByRole('listbox', { name: 'Versions de Sodium' });
    await versions.waitFor();
    await mods.getByText("La version installée n'est plus proposée par Modrinth.").waitFor();
    expect(await versions.getByText('Installée').count()).toBe(0);
    await versions.getByText('20 nov. 2026').waitFor();
    await versions.getByText('Bêta').waitFor();
    await shot(page, 'mods-version-picker');
    await versions.getByRole('option', { name: /beta\.2/ }).click();
    await until(() => shell.callsOf('mods_set_version').length === 1, 'the version change');
    expect(shell.callsOf('mods_set_version')[0].args).toStrictEqual({ modeId: 'survie', project: SODIUM.project, version: 'sodium-v2b' });
    expect(await mods.getByRole('listbox').count()).toBe(0);

    await mods.getByRole('button', { name: 'Retirer Iris' }).click();
    await mods.getByRole('button', { name: 'Retirer Iris' }).waitFor({ state: 'detached' });
    removal.fail('io');
    await mods.getByRole('alert').getByText("Le launcher n'a pas pu écrire dans le dossier du mode.").waitFor();
    await mods.getByRole('button', { name: 'Retirer Iris' }).waitFor();
    await mods.getByRole('button', { name: "Masquer l'erreur" }).click();

    // The running game asks for a restart instead.
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false });
    await mods.getByText('Redémarrez le jeu pour prendre en compte vos changements.').waitFor();

    await mods.getByRole('tab', { name: /Pack du mode/ }).click();
    await mods.getByText('v3.2.0 · 4 mods · toujours à jour').waitFor();
    await mods.getByText('0.6.5+mc1.21.4').waitFor();
    await shot(page, 'mods-pack');
  });

  it("opened for another mode shows none of the first mode's figures, while its answer is held and after it failed", async () => {
    const factions = held();
    const shell = await open(
      installed({
        mods_overview: (args) => (args.modeId === 'factions' ? factions.reply : ok(overview([SODIUM]))),
        mods_search: () => ({ hits: [], total: 0, offset: 0 }),
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const survie = dialog(page, 'Mods · Survie');
    await survie.getByText('1.21.4 · Fabric 0.16.9').waitFor();
    await survie.getByText('4 mods du pack, 1 ajouté').waitFor();
    await survie.getByRole('button', { name: 'Terminé' }).click();
    await survie.waitFor({ state: 'detached' });

    await page.locator('[data-mode-id="factions"]').click();
    await page.getByRole('region', { name: 'Factions' }).waitFor();
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const mods = dialog(page, 'Mods · Factions');
    await mods.getByText('Lecture des mods…').waitFor();
    await until(() => shell.callsOf('mods_overview').some((c) => c.args.modeId === 'factions'), 'the overview of Factions asked');
    const survieFigures = async () => {
      expect(await mods.getByText('1.21.4', { exact: true }).count()).toBe(1);
      expect(await mods.getByText(/Fabric/).count()).toBe(0);
      expect(await mods.getByText(/mods du pack/).count()).toBe(0);
      // No badge: each tab reads as its label alone.
      expect(await mods.getByRole('tab').allInnerTexts()).toStrictEqual(['Explorer', 'Importer', 'Mes mods', 'Pack du mode']);
    };
    await survieFigures();
    await shot(page, 'mods-other-mode-loading');

    factions.fail('network');
    await mods.getByText('Pas de connexion à Modrinth. Les mods déjà installés restent jouables.').waitFor();
    await survieFigures();
    await shot(page, 'mods-other-mode-failed');
  });

  it('Importer: ticks the compatible mods, counts forced jars, and installs them through the dialog', async () => {
    const shell = await open(
      installed({
        mods_overview: () => ok(overview([SODIUM])),
        mods_search: () => ({ hits: [], total: 0, offset: 0 }),
        mods_import_sources: () => importSources(),
        mods_install: (args) => (args.project === 'zoomify' ? fail('network') : plan()),
        mods_force_import: () => null,
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Mods', exact: true }).click();
    const mods = dialog(page, 'Mods · Survie');
    await mods.getByRole('tab', { name: 'Importer' }).click();
    await mods.getByText('2 mods compatibles · 1 incompatible').waitFor();
    await mods.getByText('Corvath / Skyblock').waitFor();
    await mods.getByText('2 inconnus').waitFor();
    await mods.getByText('Rien à importer.').waitFor();
    await mods.getByRole('checkbox', { name: 'Forcer OldHud' }).click();
    await mods.getByText('Un mod forcé : le jeu peut refuser de démarrer.').waitFor();
    await mods.getByRole('button', { name: 'Importer 3' }).waitFor();
    await shot(page, 'mods-import');
    await mods.getByRole('button', { name: 'Importer 3' }).click();
    await mods.getByText("Un mod n'a pas pu être installé. Réessaie depuis Explorer.").waitFor();
    await mods.getByText('Un mod a été forcé sans version pour ce Minecraft : si le jeu refuse de démarrer, retire-le dans Mes mods.').waitFor();
    expect(shell.callsOf('mods_install').map((c) => c.args.project)).toStrictEqual(['iris', 'zoomify']);
    expect(shell.callsOf('mods_force_import')[0].args).toStrictEqual({
      modeId: 'survie',
      paths: ['/home/p/.local/share/PrismLauncher/instances/FO/.minecraft/mods/oldhud-1.8.jar'],
    });
  });
});

describe('import dialog', () => {
  it('scans four kinds, replaces the options, imports packs and mods, and says what happened', async () => {
    let resource = RESOURCE_PACKS;
    const options = held();
    const shell = await open(
      installed({
        mods_overview: () => ok(overview([SODIUM])),
        get_options_sources: () => OPTIONS,
        packs_sources: (args) => (args.kind === 'resource' ? resource : SHADER_PACKS),
        mods_import_sources: () => importSources(),
        'plugin:dialog|open': () => '/home/p/Documents/options.txt',
        import_options: () => options.reply,
        packs_import: () => ({ copied: ['Faithful 32x.zip'], kept: ['Fresh Animations.zip'], enabled: ['Faithful 32x.zip'], failed: [{ name: 'Old Classic.zip', code: 'io' }] }),
        mods_install: (args) => (args.project === 'zoomify' ? fail('network') : plan()),
        mods_force_import: () => null,
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Réglages de Survie' }).click();
    await page.getByRole('menuitem', { name: 'Importer' }).click();
    const imp = dialog(page, 'Importer · Survie');
    await imp.getByText('Une source').waitFor();
    for (const kind of ['get_options_sources', 'mods_import_sources']) expect(shell.callsOf(kind)).toHaveLength(1);
    expect(shell.callsOf('packs_sources').map((c) => c.args.kind).sort()).toStrictEqual(['resource', 'shader']);
    await imp.getByRole('tab', { name: 'Resource packs 3' }).waitFor();
    await imp.getByRole('tab', { name: 'Mods 2' }).waitFor();
    await imp.getByText('Prism · Fabulously Optimized').waitFor();
    await imp.getByText('EN').waitFor();

    // A file picked outside the offered folders: the backend refuses it.
    await imp.getByRole('radio', { name: 'Un fichier options.txt…' }).click();
    await imp.getByRole('radio', { name: '/home/p/Documents/options.txt' }).waitFor();
    expect(shell.callsOf('plugin:dialog|open')[0].args).toStrictEqual({ options: { filters: [{ name: 'Réglages Minecraft', extensions: ['txt'] }] } });
    await shot(page, 'import-options');
    await imp.getByRole('button', { name: 'Remplacer les réglages' }).click();
    await page.getByRole('heading', { name: 'Remplacer les réglages de Survie ?' }).waitFor();
    await page.getByRole('button', { name: 'Oui, remplacer' }).click();
    await page.keyboard.press('Escape');
    expect(await page.getByRole('heading', { name: 'Remplacer les réglages de Survie ?' }).count()).toBe(1);
    options.fail('invalid_data');
    await imp.getByText("Les réglages n'ont pas pu être remplacés.").waitFor();
    expect(shell.callsOf('import_options')[0].args).toStrictEqual({ modeId: 'survie', path: '/home/p/Documents/options.txt' });
    // The choice stays for another try.
    await imp.getByRole('radio', { name: '/home/p/Documents/options.txt' }).waitFor();

    await imp.getByRole('tab', { name: /Resource packs/ }).click();
    await imp.getByText('2 sur 3').waitFor();
    for (const [name, ticked] of [['Faithful 32x', true], ['Fresh Animations', true], ['Old Classic', false]] as const) {
      expect(await imp.getByRole('checkbox', { name: `Importer ${name}` }).getAttribute('aria-checked'), name).toBe(String(ticked));
    }
    expect(await imp.getByRole('checkbox', { name: 'Importer Future' }).isDisabled()).toBe(true);
    expect(await imp.getByRole('checkbox', { name: 'Importer Already' }).isDisabled()).toBe(true);
    await imp.getByRole('checkbox', { name: 'Importer Old Classic' }).click();
    await shot(page, 'import-packs');
    resource = RESOURCE_PACKS.map((p) => ({ ...p, already: p.name !== 'Old Classic.zip' && p.compat !== 'newer' ? true : p.already }));
    await imp.getByRole('button', { name: 'Importer 3' }).click();
    await imp.getByText("1 importé, 1 déjà là, activé. Pas pu : Old Classic (impossible d'écrire).").waitFor();
    expect(shell.callsOf('packs_import')[0].args).toStrictEqual({
      modeId: 'survie',
      kind: 'resource',
      paths: RESOURCE_PACKS.slice(0, 3).map((p) => p.path),
    });
    // The list is read again and its default selection follows it.
    await imp.getByText('0 sur 1').waitFor();

    await imp.getByRole('tab', { name: /Mods/ }).click();
    await imp.getByText('Corvath / Skyblock').waitFor();
    expect(await imp.getByText('Lunar').count()).toBe(0);
    await imp.getByRole('checkbox', { name: 'Forcer OldHud' }).click();
    await imp.getByRole('button', { name: 'Importer 3' }).click();
    await imp.getByText('2 sur 3 installés. Pas pu installer : Zoomify.').waitFor();
    await shot(page, 'import-mods');
  });
});

describe('first-install flow', () => {
  const scanWith = (over: Record<string, Answer> = {}): Record<string, Answer> => ({
    ...backend([STEVE]),
    get_options_sources: () => OPTIONS,
    packs_sources: (args) => (args.kind === 'resource' ? RESOURCE_PACKS.slice(0, 2) : []),
    mods_import_sources: () => importSources(),
    ...over,
  });
  const jobEnds = async (shell: FakeShell, error?: { code: string; message: string }) => {
    await until(() => shell.callsOf('install').length > 0, 'install');
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await shell.emit('corv://progress', { kind: 'stage', stage: 'assets', background: false });
    await shell.emit('corv://progress', { kind: 'files', done_files: 40, total_files: 120, done_bytes: 0, total_bytes: 0, background: false });
    const progress = shell.page.getByRole('list', { name: 'Progression' });
    await progress.getByText('Ressources du jeu').waitFor();
    await progress.getByText('40 / 120').waitFor();
    await shot(shell.page, 'first-install-run');
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, error });
  };

  it('"Tout reprendre": options, packs, game in that order, each failure reported at the end', async () => {
    const shell = await open(
      scanWith({
        import_options: () => fail('io'),
        packs_import: () => ({ copied: ['Faithful 32x.zip'], kept: [], enabled: [], failed: [{ name: '§6Fresh §rAnimations.zip', code: 'not_found' }] }),
        install: () => null,
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Installer' }).click();
    const flow = dialog(page, 'Installer Survie');
    await flow.getByRole('heading', { name: 'Tes affaires sont là.' }).waitFor();
    const tiles = flow.getByRole('list', { name: 'Ce qui a été trouvé' });
    await tiles.locator('[data-kind="options"]').getByText('Minecraft').waitFor();
    await tiles.locator('[data-kind="resource"]').getByText('pour 1.21.4').waitFor();
    expect(await tiles.locator('[data-kind="shader"]').textContent()).toBe('Shaders–');
    await shot(page, 'first-install-scan');
    await flow.getByRole('button', { name: 'Tout reprendre' }).click();
    await jobEnds(shell);
    await flow.getByRole('heading', { name: "C'est prêt." }).waitFor();
    // Mods found but never chosen are not installed.
    expect(shell.names().filter((n) => ['import_options', 'packs_import', 'install', 'mods_install'].includes(n))).toStrictEqual(['import_options', 'packs_import', 'install']);
    expect(shell.callsOf('import_options')[0].args).toStrictEqual({ modeId: 'survie', path: OPTIONS[0].path });
    expect(shell.callsOf('packs_import')[0].args).toMatchObject({ kind: 'resource', paths: RESOURCE_PACKS.slice(0, 2).map((p) => p.path) });
    await flow.locator('[data-summary]').getByText('1 resource pack', { exact: true }).waitFor();
    await flow.getByText('Pas pu reprendre : réglages, Fresh Animations (fichier introuvable). Réessaie depuis le menu du mode.').waitFor();
    await shot(page, 'first-install-done');
    expect(await flow.getByRole('button', { name: 'Jouer' }).isDisabled()).toBe(false);
  });

  it('"Choisir": walks the kinds, "Passer" and "Retour" keep the choices, one failed mod is named', async () => {
    let status = 'notInstalled';
    const shell = await open(
      scanWith({
        get_install_status: () => ({ state: status }),
        packs_import: () => ({ copied: ['Faithful 32x.zip'], kept: [], enabled: [], failed: [] }),
        install: () => null,
        mods_install: (args) => (args.project === 'zoomify' ? fail('network') : plan()),
        mods_force_import: () => null,
        import_options: () => null,
      }),
    );
    const page = shell.page;
    await page.getByRole('button', { name: 'Installer' }).click();
    const flow = dialog(page, 'Installer Survie');
    await flow.getByRole('button', { name: 'Choisir' }).click();
    await flow.getByRole('heading', { name: 'Réglages' }).waitFor();
    expect(await flow.getByLabel('Étape 1 sur 3').getAttribute('aria-current')).toBe('step');
    await flow.getByRole('button', { name: 'Passer' }).click();
    await flow.getByRole('heading', { name: 'Resource packs' }).waitFor();
    await flow.getByText('2 sur 2').waitFor();
    await flow.getByRole('checkbox', { name: 'Importer Fresh Animations' }).click();
    await flow.getByRole('button', { name: 'Continuer' }).click();
    await flow.getByRole('heading', { name: 'Mods' }).waitFor();
    await flow.getByText('0 sur 2').waitFor();
    await flow.getByRole('button', { name: 'Retour' }).click();
    await flow.getByText('1 sur 2').waitFor();
    await flow.getByRole('button', { name: 'Continuer' }).click();
    await flow.getByRole('button', { name: 'Tous' }).click();
    await flow.getByRole('checkbox', { name: 'Forcer OldHud' }).click();
    await shot(page, 'first-install-choose');
    await flow.getByRole('button', { name: 'Installer' }).click();
    await until(() => shell.callsOf('install').length > 0, 'install');
    expect(shell.callsOf('import_options')).toHaveLength(0);
    expect(shell.callsOf('packs_import')[0].args).toMatchObject({ paths: [RESOURCE_PACKS[0].path] });
    status = 'ready';
    await jobEnds(shell);
    await flow.getByRole('heading', { name: "C'est prêt." }).waitFor();
    expect(shell.callsOf('mods_install').map((c) => c.args.project)).toStrictEqual(['iris', 'zoomify']);
    await flow.locator('[data-summary]').getByText('1 resource pack · 2 mods', { exact: true }).waitFor();
    await flow.getByText('Pas pu installer : Zoomify.').waitFor();
    await flow.getByRole('button', { name: 'Jouer' }).click();
    await until(() => shell.callsOf('play').length === 1, 'play');
    await page.getByText('Le launcher a rencontré un problème.').waitFor();
  });

  it('nothing to take over starts by itself; a refused install and a failed job end in "Pas cette fois."; "Partir de zéro" imports nothing', async () => {
    const shell = await open({
      ...backend([STEVE]),
      get_options_sources: () => [],
      packs_sources: () => [],
      mods_import_sources: () => fail('network'),
      install: () => fail('busy'),
    });
    const page = shell.page;
    await page.getByRole('button', { name: 'Installer' }).click();
    const flow = dialog(page, 'Installer Survie');
    await flow.getByRole('heading', { name: 'Pas cette fois.' }).waitFor();
    await flow.getByText("Le jeu n'a pas pu être installé. Réessaie depuis Installer.").waitFor();
    await flow.getByText("Une installation est déjà en cours pour ce mode. Attends qu'elle finisse.").waitFor();
    await shot(page, 'first-install-failed');
    await flow.getByText('Fermer', { exact: true }).click();

    shell.answer('get_options_sources', () => OPTIONS);
    shell.answer('install', () => null);
    await page.getByRole('button', { name: 'Installer' }).click();
    await flow.getByRole('heading', { name: 'Tes affaires sont là.' }).waitFor();
    await flow.locator('[data-kind="mods"]').getByText('hors ligne').waitFor();
    expect(shell.callsOf('get_options_sources')).toHaveLength(2);
    await flow.getByRole('button', { name: 'Partir de zéro' }).click();
    expect(await flow.getByRole('list', { name: 'Progression' }).locator('li').count()).toBe(1);
    // The run goes on with the flow closed, and shows again when opened while it runs.
    await until(() => shell.callsOf('install').length === 2, 'install');
    await flow.getByRole('button', { name: 'Continuer en arrière-plan' }).click();
    await flow.waitFor({ state: 'detached' });
    // The mode's button reads busy while the run goes on, and shows it again.
    await page.getByRole('button', { name: 'Installation · 0 %' }).click();
    await flow.getByRole('heading', { name: 'Installation' }).waitFor();
    expect(shell.callsOf('get_options_sources')).toHaveLength(2);
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false, error: { code: 'network', message: 'x' } });
    await flow.getByRole('heading', { name: 'Pas cette fois.' }).waitFor();
    // Offline, the failure says why at once, in the words the mode panel uses after closing.
    await flow.getByText('Impossible de joindre les serveurs de téléchargement.').waitFor();
    await shot(page, 'first-install-failed-offline');
    // Once finished, the next opening scans afresh.
    await flow.getByText('Fermer', { exact: true }).click();
    await page.getByRole('button', { name: 'Installer' }).click();
    await flow.getByRole('heading', { name: 'Tes affaires sont là.' }).waitFor();
    expect(shell.callsOf('get_options_sources')).toHaveLength(3);
    expect(shell.callsOf('import_options')).toHaveLength(0);
  });
});

describe('first-install run of a mode', () => {
  it('goes on through changes of mode, reopens from the busy button with its progress, and is never started twice', async () => {
    const packs = held();
    const shell = await open({
      ...backend([STEVE]),
      get_options_sources: () => OPTIONS,
      packs_sources: (args) => (args.kind === 'resource' ? RESOURCE_PACKS.slice(0, 2) : []),
      mods_import_sources: () => [],
      import_options: () => null,
      // Large resource packs: the import takes its time.
      packs_import: () => packs.reply,
      install: () => null,
    });
    const page = shell.page;
    const survie = page.locator('[data-mode-id="survie"]');
    await page.getByRole('button', { name: 'Installer' }).click();
    const flow = dialog(page, 'Installer Survie');
    await flow.getByRole('button', { name: 'Tout reprendre' }).click();
    await until(() => shell.callsOf('packs_import').length === 1, 'the packs import');
    await flow.getByRole('button', { name: 'Continuer en arrière-plan' }).click();
    await flow.waitFor({ state: 'detached' });

    // The game job has not started yet: the button reads busy all the same.
    const busy = page.getByRole('button', { name: 'Installation · 0 %' });
    await busy.waitFor();
    await shot(page, 'first-install-background');
    await page.locator('[data-mode-id="factions"]').click();
    await page.getByRole('region', { name: 'Factions' }).waitFor();
    await survie.click();
    await page.getByRole('region', { name: 'Survie' }).waitFor();

    await busy.click();
    const progress = flow.getByRole('list', { name: 'Progression' });
    await progress.locator('[data-task="options"][data-state="done"]').waitFor();
    await progress.locator('[data-task="resource"][data-state="running"]').waitFor();
    packs.ok({ copied: ['Faithful 32x.zip', '§6Fresh §rAnimations.zip'], kept: [], enabled: [], failed: [] });
    await until(() => shell.callsOf('install').length === 1, 'install');
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'installing', background: false });
    await shell.emit('corv://progress', { kind: 'stage', stage: 'assets', background: false });
    await shell.emit('corv://progress', { kind: 'files', done_files: 40, total_files: 120, done_bytes: 0, total_bytes: 0, background: false });
    await progress.getByText('40 / 120').waitFor();
    await shot(page, 'first-install-reopened');

    // Another press of the mode's button, after another change of mode, shows the same run.
    await flow.getByRole('button', { name: 'Continuer en arrière-plan' }).click();
    await flow.waitFor({ state: 'detached' });
    await page.locator('[data-mode-id="skyblock"]').click();
    await survie.click();
    await page.getByRole('button', { name: 'Installation · 33 %' }).click();
    await progress.getByText('40 / 120').waitFor();
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false });
    await flow.getByRole('heading', { name: "C'est prêt." }).waitFor();
    await flow.locator('[data-summary]').getByText('Réglages · 2 resource packs', { exact: true }).waitFor();
    expect(shell.callsOf('get_options_sources')).toHaveLength(1);
    expect(shell.names().filter((n) => ['import_options', 'packs_import', 'install'].includes(n))).toStrictEqual(['import_options', 'packs_import', 'install']);
  });
});

describe('mode menu', () => {
  it('offers fewer actions while the game runs, and keeps a failed uninstall open with its reason', async () => {
    let status = 'ready';
    const shell = await open(installed({ get_install_status: () => ({ state: status }), uninstall: () => fail('already_running'), open_console: () => null, repair: () => null }));
    const page = shell.page;
    const gear = page.getByRole('button', { name: 'Réglages de Survie' });
    await gear.click();
    const menu = page.getByRole('menu', { name: 'Actions pour Survie' });
    expect(await menu.getByRole('menuitem').allTextContents()).toStrictEqual(['Console', 'Importer', 'Personnalisation', 'Vérifier les fichiers', 'Désinstaller']);
    await shot(page, 'mode-menu');
    await menu.getByRole('menuitem', { name: 'Vérifier les fichiers' }).click();
    expect(shell.callsOf('repair')[0].args).toStrictEqual({ modeId: 'survie' });
    await gear.click();
    await menu.getByRole('menuitem', { name: 'Désinstaller' }).click();
    await page.getByRole('button', { name: 'Oui, désinstaller' }).click();
    await page.getByText('Une partie est déjà lancée.').waitFor();
    await page.getByRole('button', { name: 'Annuler' }).click();
    await page.getByRole('heading', { name: 'Désinstaller Survie ?' }).waitFor({ state: 'detached' });

    await shell.emit('corv://game-state', { modeId: 'survie', state: 'running', background: false });
    await gear.click();
    expect(await menu.getByRole('menuitem').allTextContents()).toStrictEqual(['Console', 'Importer', 'Personnalisation']);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    shell.answer('uninstall', () => {
      status = 'notInstalled';
      return null;
    });
    await shell.emit('corv://game-state', { modeId: 'survie', state: 'stopped', background: false });
    await gear.click();
    await menu.getByRole('menuitem', { name: 'Désinstaller' }).click();
    await page.getByRole('button', { name: 'Oui, désinstaller' }).click();
    await gear.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Installer' }).waitFor();
  });

  it('customize: saves once 250 ms after the last move, reverts to null, and saves at once on closing', async () => {
    const shell = await open(installed(), (s) => s.page.clock.install());
    const page = shell.page;
    await page.getByRole('button', { name: 'Réglages de Survie' }).click();
    await page.getByRole('menuitem', { name: 'Personnalisation' }).click();
    const custom = dialog(page, 'Personnaliser Survie');
    await custom.getByText('Ce mode suit le réglage automatique, 4 Go.').waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);
    const slider = custom.getByRole('slider', { name: 'Mémoire allouée' });
    await slider.focus();
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('ArrowRight');
      await page.clock.runFor(100);
    }
    expect(shell.callsOf('set_settings')).toHaveLength(0);
    await custom.getByText('Le réglage automatique donnerait 4 Go.').waitFor();
    await page.clock.runFor(200);
    await until(() => shell.callsOf('set_settings').length === 1, 'save');
    expect((shell.callsOf('set_settings')[0].args.settings as { perMode: unknown }).perMode).toStrictEqual({ survie: { maxMemoryMb: 6144 } });
    await custom.locator('[data-memory]').getByText('6 Go').waitFor();
    await shot(page, 'customize');

    await custom.getByRole('button', { name: 'Revenir au réglage automatique' }).click();
    await custom.getByText('Ce mode suit le réglage automatique, 4 Go.').waitFor();
    await page.clock.runFor(300);
    await until(() => shell.callsOf('set_settings').length === 2, 'revert');
    expect((shell.callsOf('set_settings')[1].args.settings as { perMode: unknown }).perMode).toStrictEqual({ survie: { maxMemoryMb: null } });

    await slider.focus();
    await page.keyboard.press('ArrowLeft');
    await page.clock.runFor(100);
    await page.keyboard.press('Escape');
    await until(() => shell.callsOf('set_settings').length === 3, 'save on closing');
    expect((shell.callsOf('set_settings')[2].args.settings as { perMode: unknown }).perMode).toStrictEqual({ survie: { maxMemoryMb: 3584 } });
    await page.clock.runFor(400);
    await shell.settle();
    expect(shell.callsOf('set_settings')).toHaveLength(3);
  });
});

