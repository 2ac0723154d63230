import { describe, expect, it } from 'vitest';
import type { ImportResult, PackEntry } from '../src/bridge/types';
import {
  EMPTY_SCAN,
  allImportablePacks,
  allSourcesLoaded,
  defaultPackSelection,
  importableCount,
  modsImportMessage,
  packDisplayName,
  packImportMessage,
  packTag,
} from '../src/main/imports/rules';
import { doneSummary, firstInstallTasks, type FirstInstallPlan, type RunRecord } from '../src/main/firstinstall/run';

const pack = (path: string, over: Partial<PackEntry> = {}): PackEntry => ({
  kind: 'resource',
  source: 'Minecraft',
  profile: null,
  name: `${path}.zip`,
  path,
  sizeBytes: 1024,
  description: '',
  icon: null,
  format: 34,
  compat: 'compatible',
  enabled: false,
  already: false,
  modifiedMs: 0,
  ...over,
});

describe('pack selection', () => {
  const packs = [
    pack('fresh'),
    pack('old'),
    pack('oldOn'),
    pack('newer'),
    pack('here'),
    pack('unknown'),
  ];
  packs[1].compat = 'older';
  packs[2].compat = 'older';
  packs[2].enabled = true;
  packs[3].compat = 'newer';
  packs[4].already = true;
  packs[5].compat = 'unknown';

  it('ticks by default what fits, and an older pack only when it was on where it comes from', () => {
    expect([...defaultPackSelection(packs)]).toStrictEqual(['fresh', 'oldOn', 'unknown']);
    expect([...allImportablePacks(packs)]).toStrictEqual(['fresh', 'old', 'oldOn', 'unknown']);
    expect(importableCount({ ...EMPTY_SCAN, resource: packs }, 'resource', new Set())).toBe(4);
  });

  it.each([
    [pack('a', { already: true, compat: 'newer' }), 'Déjà là'],
    [pack('a', { compat: 'newer', enabled: true }), 'Pas pour 1.21.4'],
    [pack('a', { compat: 'older', enabled: true }), 'Ancien format'],
    [pack('a', { enabled: true }), 'Activé'],
    [pack('a'), null],
  ])('tag %#', (p, text) => expect(packTag(p, '1.21.4')?.text ?? null).toBe(text));

  it.each([
    ['§6Faithful §r32x.ZIP', 'Faithful 32x'],
    ['  Plain.zip', 'Plain'],
    ['Ends with §', 'Ends with'],
  ])('display name of %j', (raw, shown) => expect(packDisplayName(raw)).toBe(shown));

  it('waits for all four kinds', () => {
    expect(allSourcesLoaded({ ...EMPTY_SCAN, options: [], resource: [], shader: [] })).toBe(false);
    expect(allSourcesLoaded({ options: [], resource: [], shader: [], mods: [], modsError: 'network' })).toBe(true);
  });
});

const result = (over: Partial<ImportResult>): ImportResult => ({ copied: [], kept: [], enabled: [], failed: [], ...over });

describe('import messages', () => {
  const rows: [string, ImportResult, string][] = [
    ['one copied', result({ copied: ['a'] }), '1 importé.'],
    ['two copied, one switched on', result({ copied: ['a', 'b'], enabled: ['a'] }), '2 importés, activé.'],
    ['one copied, one the mode had: kept is not imported', result({ copied: ['a'], kept: ['b'], enabled: ['b'] }), '1 importé, 1 déjà là, activé.'],
    ['only kept', result({ kept: ['a', 'b'] }), '2 déjà là.'],
    [
      'failures named with their reasons',
      result({ copied: ['a'], failed: [{ name: 'B.zip', code: 'io' }, { name: 'C', code: 'weird' }] }),
      "1 importé. Pas pu : B (impossible d'écrire), C (erreur).",
    ],
    ['nothing at all', result({}), '0 importé.'],
  ];
  it.each(rows)('%s', (_w, r, text) => expect(packImportMessage(r)).toBe(text));

  it.each([
    [1, 1, [], '1 mod installé.'],
    [3, 3, [], '3 mods installés.'],
    [2, 3, ['Sodium'], '2 sur 3 installés. Pas pu installer : Sodium.'],
    [0, 2, ['Sodium', 'Iris'], '0 sur 2 installés. Pas pu installer : Sodium, Iris.'],
  ])('mods: %i of %i', (done, total, failed, text) => expect(modsImportMessage(done, total, failed)).toBe(text));
});

const plan = (over: Partial<FirstInstallPlan>): FirstInstallPlan => ({
  modeId: 'survie',
  installGame: true,
  options: null,
  resource: [],
  shader: [],
  mods: [],
  forced: [],
  ...over,
});

describe('first-install tasks and summary', () => {
  it.each([
    [plan({}), ['game']],
    [plan({ options: '/o.txt', shader: ['s'] }), ['options', 'shader', 'game']],
    [plan({ resource: ['r'], forced: ['/j.jar'] }), ['resource', 'game', 'mods']],
  ])('tasks %#', (p, tasks) => expect(firstInstallTasks(p)).toStrictEqual(tasks));

  const run = (over: Partial<RunRecord>): RunRecord => ({ tasks: {}, succeeded: {}, failedTasks: [], lost: [], failedModNames: [], ...over });
  const rows: [string, RunRecord, { line: string; alerts: string[]; gameFailed?: boolean }][] = [
    ['nothing taken over', run({ tasks: { game: 'done' } }), { line: 'Le jeu est installé.', alerts: [] }],
    ['only the options', run({ tasks: { options: 'done', game: 'done' } }), { line: 'Réglages', alerts: [] }],
    [
      'three mods chosen, one failed: the count holds what made it and the failure is named',
      run({ tasks: { game: 'done', mods: 'done' }, succeeded: { mods: 2 }, failedModNames: ['Sodium'] }),
      { line: '2 mods', alerts: ['Pas pu installer : Sodium.'] },
    ],
    [
      'two resource packs, one lost: one counted, the lost one named without the retry sentence',
      run({ tasks: { resource: 'done', game: 'done' }, succeeded: { resource: 1 }, lost: [{ name: 'Faithful.zip', code: 'not_found' }] }),
      { line: '1 resource pack', alerts: ['Pas pu reprendre : Faithful (fichier introuvable).'] },
    ],
    [
      'a failed task asks to retry from the mode menu',
      run({ tasks: { options: 'failed', shader: 'done', game: 'done' }, succeeded: { shader: 2 }, failedTasks: ['options'] }),
      { line: '2 shaders', alerts: ['Pas pu reprendre : réglages. Réessaie depuis le menu du mode.'] },
    ],
    [
      'the game failed: nothing else is said',
      run({ tasks: { options: 'done', game: 'failed', mods: 'skipped' }, failedTasks: ['game'] }),
      { gameFailed: true, line: '', alerts: ["Le jeu n'a pas pu être installé. Réessaie depuis Installer."] },
    ],
  ];
  it.each(rows)('%s', (_w, r, expected) => expect(doneSummary(r)).toStrictEqual({ gameFailed: false, ...expected }));
});
