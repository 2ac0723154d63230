import { describe, expect, it } from 'vitest';
import { playButtonModel, type PlayButtonModel } from '../src/main/play';
import { createLauncherStore, type LauncherState } from '../src/shared/store';
import type { GameMode } from '../src/bridge/types';
import { alex, mode, steve } from './support/fixtures';

type Arrange = (s: LauncherState) => void;
const game = (modeId: string, state: 'installing' | 'updating' | 'verifying' | 'running' | 'stopped'): Arrange => (s) =>
  s.applyGameState({ modeId, state, background: false });
const install = (state: 'notInstalled' | 'updateAvailable' | 'ready'): Arrange => (s) =>
  s.setInstallStatus('a', state === 'updateAvailable' ? { state, installed: '1' } : { state });
const failedUpdate: Arrange = (s) => {
  s.applyGameState({ modeId: 'a', state: 'updating', background: true });
  s.applyGameState({ modeId: 'a', state: 'stopped', background: true, error: { code: 'network', message: 'x' } });
};
const files = (done: number, total: number): Arrange => (s) =>
  s.applyProgress({ kind: 'files', done_files: done, total_files: total, done_bytes: 0, total_bytes: 0, background: false });
const stage: Arrange = (s) => s.applyProgress({ kind: 'stage', stage: 'assets', background: false });
const runStarted: Arrange = (s) => void s.beginInstallRun('a', ['resource', 'game']);
const runEnded: Arrange = (s) => s.finishInstallRun('a', ['game']);

// Each row: the store as arranged, the mode, whether an action is in flight, and what the button offers.
const ROWS: [string, Arrange[], Partial<GameMode>, boolean, Pick<PlayButtonModel, 'kind' | 'label' | 'enabled'>][] = [
  ['a mode not yet open', [install('ready')], { available: false }, false, { kind: 'soon', label: 'Bientôt disponible', enabled: false }],
  ['a closed mode wins over its own running game', [game('a', 'running')], { available: false }, false, { kind: 'soon', label: 'Bientôt disponible', enabled: false }],
  ['its game running', [install('ready'), game('a', 'running')], {}, false, { kind: 'stop', label: 'Arrêter', enabled: true }],
  ['its game running, a stop in flight', [game('a', 'running')], {}, true, { kind: 'stop', label: 'Arrêter', enabled: false }],
  ['installing, no stage yet', [game('a', 'installing'), files(2, 8)], {}, false, { kind: 'busy', label: 'Installation · 0 %', enabled: false }],
  ['installing at a quarter', [game('a', 'installing'), stage, files(2, 8)], {}, false, { kind: 'busy', label: 'Installation · 25 %', enabled: false }],
  ['verifying', [game('a', 'verifying')], {}, false, { kind: 'busy', label: 'Vérification · 0 %', enabled: false }],
  ['install state not fetched yet', [], {}, false, { kind: 'install', label: 'Installer', enabled: true }],
  // A first installation under way reads busy from its first task on, and a press shows it again.
  ['a first installation importing packs', [install('notInstalled'), runStarted], {}, false, { kind: 'busy', label: 'Installation · 0 %', enabled: true }],
  ['a first installation importing while another mode installs', [install('notInstalled'), runStarted, game('b', 'installing'), stage, files(2, 8)], {}, false,
    { kind: 'busy', label: 'Installation · 0 %', enabled: true }],
  ['a first installation at its game', [install('notInstalled'), runStarted, game('a', 'installing'), stage, files(2, 8)], {}, false,
    { kind: 'busy', label: 'Installation · 25 %', enabled: true }],
  ['a first installation that ended', [install('notInstalled'), runStarted, runEnded], {}, false, { kind: 'install', label: 'Installer', enabled: true }],
  ['not installed while another mode runs', [install('notInstalled'), game('b', 'running')], {}, false, { kind: 'install', label: 'Installer', enabled: false }],
  ['not installed, an action in flight', [install('notInstalled')], {}, true, { kind: 'install', label: 'Installer', enabled: false }],
  ['an update after a failed background update', [install('updateAvailable'), failedUpdate], {}, false, { kind: 'update', label: 'Mettre à jour', enabled: true }],
  ['an update after a failed background update, another mode installing', [install('updateAvailable'), failedUpdate, game('b', 'installing')], {}, false,
    { kind: 'update', label: 'Mettre à jour', enabled: false }],
  ['an update without a failed background update plays', [install('updateAvailable')], {}, false, { kind: 'play', label: 'Jouer', enabled: true }],
  ['ready', [install('ready')], {}, false, { kind: 'play', label: 'Jouer', enabled: true }],
  ['ready after its game stopped', [install('ready'), game('a', 'running'), game('a', 'stopped')], {}, false, { kind: 'play', label: 'Jouer', enabled: true }],
  ['ready while another mode verifies', [install('ready'), game('b', 'verifying')], {}, false, { kind: 'play', label: 'Jouer', enabled: false }],
  ['ready without an active account', [install('ready'), (s) => s.setAccounts({ active: null, accounts: [steve] })], {}, false,
    { kind: 'play', label: 'Jouer', enabled: false }],
  ['ready, the account kind refused', [install('ready')], { accounts: ['microsoft'] }, false, { kind: 'play', label: 'Jouer', enabled: false }],
  ['ready, the account kind accepted', [install('ready'), (s) => s.setAccounts({ active: alex.uuid, accounts: [alex] })], { accounts: ['microsoft'] }, false,
    { kind: 'play', label: 'Jouer', enabled: true }],
];

describe('play button', () => {
  it.each(ROWS)('%s', (_what, arrange, over, inFlight, expected) => {
    const store = createLauncherStore();
    const a = mode('a', over);
    store.getState().setModes([a, mode('b')]);
    store.getState().setAccounts({ active: steve.uuid, accounts: [steve] });
    for (const step of arrange) step(store.getState());
    const model = playButtonModel(store.getState(), a, inFlight);
    expect({ kind: model.kind, label: model.label, enabled: model.enabled }).toStrictEqual(expected);
  });
});
