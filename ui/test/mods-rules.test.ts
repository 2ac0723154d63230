import { describe, expect, it } from 'vitest';
import type { InstallPlan, ModsImportSource, ModsOverview, SearchHitView } from '../src/bridge/types';
import {
  footerText,
  forcedJarPath,
  hitState,
  importHeading,
  importItemName,
  importSourceHeading,
  importableModIds,
  installPlanWarnings,
  installedHeading,
  modsErrorText,
  parseJarName,
  searchSort,
  shortDate,
} from '../src/main/mods/text';
import { modEntry } from './support/fixtures';

const NAMES: Record<string, string> = { sodium: 'Sodium', iris: 'Iris', fapi: 'Fabric API' };
const name = (p: string) => NAMES[p] ?? p;
const plan = (over: Partial<InstallPlan>): InstallPlan => ({ adds: [], blockers: [], conflicts: [], installable: true, ...over });

describe('install plan warnings', () => {
  const rows: [string, InstallPlan, string[]][] = [
    ['a clean plan', plan({}), []],
    [
      'conflicts first, then blockers in order',
      plan({
        blockers: [
          { kind: 'unavailable', project: 'iris' },
          { kind: 'missingDependency', project: 'iris', dep: 'fapi' },
        ],
        conflicts: [{ project: 'iris', with: 'sodium' }],
      }),
      [
        'Iris est incompatible avec Sodium, qui est installé. Garder les deux fera probablement planter le jeu.',
        "Modrinth n'a pas répondu pour Iris, réessaie plus tard.",
        'Fabric API est requis par Iris mais introuvable pour cette version : le mod peut ne pas fonctionner.',
      ],
    ],
    [
      'blockers that say nothing, and an unknown project named by its id',
      plan({ blockers: [{ kind: 'noCompatibleVersion', project: 'x' }, { kind: 'alreadyInPack', project: 'y' }, { kind: 'unavailable', project: 'AANobbMI' }] }),
      ["Modrinth n'a pas répondu pour AANobbMI, réessaie plus tard."],
    ],
  ];
  it.each(rows)('%s', (_what, p, texts) => expect(installPlanWarnings(p, name)).toStrictEqual(texts));
});

describe('error sentences', () => {
  const rows: [unknown, string][] = [
    [{ code: 'network', message: 'x' }, 'Pas de connexion à Modrinth. Les mods déjà installés restent jouables.'],
    [{ code: 'integrity', message: 'x' }, 'Un fichier téléchargé est corrompu. Réessaie, ou utilise Vérifier les fichiers (menu du mode).'],
    [{ code: 'busy', message: 'x' }, 'Une installation est en cours. Réessaie quand elle est terminée.'],
    // Another process at the mode says so, and what to do.
    [{ code: 'busy', message: 'x', cause: 'modeElsewhere' }, 'Un autre programme Corvath modifie ce mode. Réessaie quand il aura fini.'],
    [{ code: 'busy', message: 'x', cause: 'gameElsewhere' }, "Le jeu de ce mode tourne dans un autre programme Corvath. Ferme-le d'abord."],
    [{ code: 'constructor', message: 'x' }, 'Une erreur est survenue.'],
    ['mods_install is not available in this build', 'Une erreur est survenue.'],
  ];
  it.each(rows)('%j', (err, text) => expect(modsErrorText(err)).toBe(text));
});

describe('jar names', () => {
  const rows: [string, string, string | null][] = [
    ['sodium-fabric-0.5.8+mc1.20.1.jar', 'Sodium', '0.5.8+mc1.20.1'],
    ['Xaeros_Minimap.jar.disabled', 'Xaeros Minimap', null],
    ['fabric.jar', 'Fabric', null],
    ['iris-v1.7.0.JAR', 'Iris', '1.7.0'],
    ['-1.2.jar', '1.2', null],
    ['lithium-fabric-universal-mc1.21-0.14.jar', 'Lithium fabric universal mc1.21', '0.14'],
    ['entity_culling-forge-neoforge-1.6.jar', 'Entity culling', '1.6'],
  ];
  it.each(rows)('%s', (file, n, v) => expect(parseJarName(file)).toStrictEqual({ name: n, version: v }));
});

const hit = (project: string, state: SearchHitView['state'] = 'installable'): SearchHitView => ({
  project,
  slug: project,
  title: project,
  description: '',
  iconUrl: null,
  downloads: 0,
  author: 'a',
  state,
});
const overview = (installed: string[], over: Partial<ModsOverview> = {}): ModsOverview => ({
  minecraft: '1.21.4',
  loader: '0.16.9',
  pack: null,
  installed: installed.map((p) => modEntry(p, NAMES[p] ?? p)),
  manual: [],
  pending: false,
  ...over,
});

describe('search and cards', () => {
  it.each([
    ['', 'downloads'],
    ['   ', 'downloads'],
    ['sod', 'relevance'],
  ])('query %j sorts by %s', (q, sort) => expect(searchSort(q)).toBe(sort));

  const rows: [string, SearchHitView, ModsOverview | null, string | null, string][] = [
    ['the busy project works, whatever else', hit('sodium', 'inPack'), overview(['sodium']), 'sodium', 'working'],
    ['a pack mod', hit('sodium', 'inPack'), overview([]), null, 'inPack'],
    ['installed per the overview, not per the hit', hit('sodium', 'installable'), overview(['sodium']), null, 'installed'],
    ['a hit that says installed but the overview does not', hit('sodium', 'installed'), overview([]), null, 'installable'],
    ['no overview yet', hit('iris'), null, 'sodium', 'installable'],
  ];
  it.each(rows)('%s', (_w, h, o, busy, state) => expect(hitState(h, o, busy)).toBe(state));

  it.each([
    [null, '0 mods du pack, 0 ajoutés'],
    [overview(['sodium'], { pack: { name: 'P', versionNumber: '3', modCount: 41, files: [] } }), '41 mods du pack, 1 ajouté'],
    [overview(['sodium', 'iris']), '0 mods du pack, 2 ajoutés'],
  ])('footer %#', (o, text) => expect(footerText(o)).toBe(text));

  it.each([
    [1, 0, '1 mod · tout est à jour'],
    [2, 1, '2 mods · 1 mise à jour disponible'],
    [0, 0, '0 mods · tout est à jour'],
    [5, 3, '5 mods · 3 mises à jour disponibles'],
  ])('Mes mods heading for %i mods, %i updates', (n, k, text) => expect(installedHeading(n, k)).toBe(text));

  it('writes dates in fr-FR short form, and nothing for one that does not parse', () => {
    expect(shortDate('2024-03-05T10:00:00Z')).toBe('5 mars 2024');
    expect(shortDate('not a date')).toBe('');
  });
});

const source = (over: Partial<ModsImportSource>): ModsImportSource => ({ launcher: 'Prism', instance: '', path: '/data/mods', mods: [], incompatible: [], skipped: 0, ...over });
const mod = (project: string, state: 'installable' | 'installed' | 'inPack' = 'installable') => ({
  project,
  slug: project,
  title: NAMES[project] ?? project,
  iconUrl: null,
  fileName: `${project}.jar`,
  versionNumber: '1',
  state,
});

describe('import selections', () => {
  const sources = [
    source({ mods: [mod('sodium'), mod('iris', 'inPack'), mod('fapi', 'installed')] }),
    source({ launcher: 'Corvath', instance: 'skyblock', path: '/c/mods', mods: [mod('sodium'), mod('lithium')], incompatible: [{ project: 'old', title: 'Old', iconUrl: null, fileName: 'a.jar', versionNumber: '1' }] }),
  ];
  it('offers the installable mods the mode does not have, once each', () => {
    expect([...importableModIds(sources, new Set())].sort()).toStrictEqual(['lithium', 'sodium']);
    expect([...importableModIds(sources, new Set(['sodium']))]).toStrictEqual(['lithium']);
  });

  it.each([
    [0, 0, 'Tout est déjà là'],
    [0, 2, 'Tout est déjà là · 2 incompatibles'],
    [1, 0, '1 mod compatible'],
    [3, 1, '3 mods compatibles · 1 incompatible'],
  ])('heading for %i importable, %i incompatible', (n, k, text) => expect(importHeading(n, k)).toBe(text));

  it('keys a forced jar by its full path and names sources and items for the player', () => {
    expect(forcedJarPath({ path: '/data/mods' }, { fileName: 'a.jar' })).toBe('/data/mods/a.jar');
    const modes = [{ id: 'skyblock', name: 'Skyblock' }];
    expect(importSourceHeading(sources[1], modes)).toBe('Corvath / Skyblock');
    expect(importSourceHeading({ launcher: 'Corvath', instance: 'gone' }, modes)).toBe('Corvath / gone');
    expect(importSourceHeading({ launcher: 'Prism', instance: 'skyblock' }, modes)).toBe('Prism / skyblock');
    expect(importSourceHeading(sources[0], modes)).toBe('Prism');
    expect(importItemName(sources, 'sodium')).toBe('Sodium');
    expect(importItemName(sources, '/c/mods/a.jar')).toBe('Old');
    expect(importItemName(sources, 'unknown')).toBe('unknown');
  });
});
