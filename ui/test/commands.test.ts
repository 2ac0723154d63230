import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LauncherApi, Process, Updater, WindowControls, open } from '../src/bridge';
import { invoke } from '../src/bridge/ipc';
import type { Settings } from '../src/bridge';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadContract, shapeProblems } from './support/contract';
import { installFakeShell } from './support/fake-shell';

const settings: Settings = {
  memoryAuto: false,
  maxMemoryMb: 4096,
  perMode: { survie: { maxMemoryMb: null } },
  modeOrder: ['survie', 'skyblock'],
  launchAtLogin: false,
  closeToTray: true,
  discordPresence: true,
};

type Method = Exclude<keyof typeof LauncherApi, `on${string}`>;

// Method, its arguments, the command it must call, and the exact argument object.
const COMMANDS: [Method, unknown[], string, Record<string, unknown>][] = [
  ['getModes', [], 'get_modes', {}],
  ['setModeOrder', [['b', 'a']], 'set_mode_order', { order: ['b', 'a'] }],
  ['getAccounts', [], 'get_accounts', {}],
  ['addOfflineAccount', ['Steve_01'], 'add_offline_account', { username: 'Steve_01' }],
  ['setActiveAccount', ['u-1'], 'set_active_account', { uuid: 'u-1' }],
  ['removeAccount', ['u-2'], 'remove_account', { uuid: 'u-2' }],
  ['beginMicrosoftLogin', [], 'begin_microsoft_login', {}],
  ['cancelMicrosoftLogin', [], 'cancel_microsoft_login', {}],
  ['openExternal', ['https://discord.gg/x'], 'open_external', { url: 'https://discord.gg/x' }],
  ['play', ['survie'], 'play', { modeId: 'survie' }],
  ['stopGame', [], 'stop_game', {}],
  ['getGame', [], 'get_game', {}],
  ['getSettings', [], 'get_settings', {}],
  ['getMemoryBudget', [], 'get_memory_budget', {}],
  ['purgeData', [], 'purge_data', {}],
  ['setSettings', [settings], 'set_settings', { settings }],
  ['openWeb', ['shop', 'https://corvath.fr/', 'Boutique'], 'open_web', { label: 'shop', url: 'https://corvath.fr/', title: 'Boutique' }],
  ['getLauncherVersion', [], 'get_launcher_version', {}],
  ['pingMode', ['survie'], 'ping_mode', { modeId: 'survie' }],
  ['getDiscordOnline', [], 'get_discord_online', {}],
  ['getPlayerCounts', [], 'get_player_counts', {}],
  ['getFeed', [], 'get_feed', {}],
  ['getModeNews', ['survie'], 'get_mode_news', { modeId: 'survie' }],
  ['getCorvathAccount', ['u-3'], 'get_corvath_account', { uuid: 'u-3' }],
  ['getInstallStatus', ['survie'], 'get_install_status', { modeId: 'survie' }],
  ['install', ['survie'], 'install', { modeId: 'survie' }],
  ['repair', ['survie'], 'repair', { modeId: 'survie' }],
  ['getPlaytime', ['survie'], 'get_playtime', { modeId: 'survie' }],
  ['openConsole', [], 'open_console', {}],
  ['getOptionsSources', ['survie'], 'get_options_sources', { modeId: 'survie' }],
  ['importOptions', ['survie', '/home/p/.minecraft/options.txt'], 'import_options', { modeId: 'survie', path: '/home/p/.minecraft/options.txt' }],
  ['uninstall', ['survie'], 'uninstall', { modeId: 'survie' }],
  ['packsSources', ['survie', 'shader'], 'packs_sources', { modeId: 'survie', kind: 'shader' }],
  ['packsImport', ['survie', 'resource', ['/a.zip', '/b']], 'packs_import', { modeId: 'survie', kind: 'resource', paths: ['/a.zip', '/b'] }],
  ['modsOverview', ['survie'], 'mods_overview', { modeId: 'survie' }],
  ['modsSearch', ['survie', 'sodium', null, 'downloads', 24], 'mods_search', { modeId: 'survie', query: 'sodium', category: null, sort: 'downloads', offset: 24 }],
  ['modsImportSources', ['survie'], 'mods_import_sources', { modeId: 'survie' }],
  ['modsInstall', ['survie', 'AANobbMI'], 'mods_install', { modeId: 'survie', project: 'AANobbMI' }],
  ['modsForceImport', ['survie', ['/x/a.jar']], 'mods_force_import', { modeId: 'survie', paths: ['/x/a.jar'] }],
  ['modsRemove', ['survie', 'P1'], 'mods_remove', { modeId: 'survie', project: 'P1' }],
  ['modsSetEnabled', ['survie', 'P1', false], 'mods_set_enabled', { modeId: 'survie', project: 'P1', enabled: false }],
  ['modsProject', ['survie', 'P1'], 'mods_project', { modeId: 'survie', project: 'P1' }],
  ['modsUpdates', ['survie'], 'mods_updates', { modeId: 'survie' }],
  ['modsUpdate', ['survie', 'P1'], 'mods_update', { modeId: 'survie', project: 'P1' }],
  ['modsSetVersion', ['survie', 'P1', 'V9'], 'mods_set_version', { modeId: 'survie', project: 'P1', version: 'V9' }],
];

let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('LauncherApi commands', () => {
  it.each(COMMANDS)('%s calls the backend command with its argument keys', async (method, args, cmd, expected) => {
    const fn = LauncherApi[method] as (...a: unknown[]) => Promise<unknown>;
    await fn(...args);
    expect(shell.calls).toHaveLength(1);
    const [call] = shell.calls;
    expect(call.url).toBe(`ipc://localhost/${cmd}`);
    expect(call.method).toBe('POST');
    expect(call.contentType).toBe('application/json');
    expect(call.args).toStrictEqual(expected);
  });

  // The keys and value types are the backend's, from the contract its build
  // writes: a key it does not read, or one it requires left out, fails here.
  it.each(COMMANDS)('%s sends the argument keys and value types the backend reads', async (method, args, cmd) => {
    const fn = LauncherApi[method] as (...a: unknown[]) => Promise<unknown>;
    await fn(...args);
    const { commands, records } = loadContract();
    const command = commands.find((c) => c.name === cmd);
    expect(command, `${cmd} is not a backend command`).toBeDefined();
    const sent = shell.calls[0].args as Record<string, unknown>;
    const declared = new Map(command!.args.map((a) => [a.key, a]));
    expect(Object.keys(sent).filter((key) => !declared.has(key)), 'keys the backend does not read').toStrictEqual([]);
    const left = command!.args.filter((a) => !a.optional && !(a.key in sent)).map((a) => a.key);
    expect(left, 'keys the backend requires').toStrictEqual([]);
    const wrong = Object.entries(sent).flatMap(([key, value]) => {
      const a = declared.get(key)!;
      return shapeProblems(value, a.optional ? { type: 'nullable', of: a.shape } : a.shape, records, key);
    });
    expect(wrong).toStrictEqual([]);
  });

  it('calls every command the backend answers, each from one method, and no other', () => {
    const methods = Object.keys(LauncherApi).filter((k) => !k.startsWith('on'));
    expect(methods.sort()).toStrictEqual(COMMANDS.map(([m]) => m).sort());
    const called = COMMANDS.map(([, , cmd]) => cmd);
    expect(new Set(called).size).toBe(called.length);
    expect(called.sort()).toStrictEqual(loadContract().commands.map((c) => c.name).sort());
  });

  it('keeps the object order of the methods', () => {
    const methods = Object.keys(LauncherApi).filter((k) => !k.startsWith('on'));
    expect(methods).toStrictEqual(COMMANDS.map(([m]) => m));
  });
});

describe('invoke transport', () => {
  it('resolves with the JSON result of a 200 reply', async () => {
    shell.reply('get_modes', { status: 200, body: '[{"id":"survie"}]' });
    await expect(LauncherApi.getModes()).resolves.toStrictEqual([{ id: 'survie' }]);
    shell.reply('get_launcher_version', { status: 200, body: '"2.7.1"' });
    await expect(LauncherApi.getLauncherVersion()).resolves.toBe('2.7.1');
  });

  it('takes an empty 200 body as null', async () => {
    shell.reply('stop_game', { status: 200, body: '' });
    await expect(LauncherApi.stopGame()).resolves.toBeNull();
  });

  it.each([
    ['a command error object', 400, '{"code":"busy","message":"survie is installing"}', { code: 'busy', message: 'survie is installing' }],
    ['a refusal string of the shell', 403, '"Command plugin:window|show not allowed by ACL"', 'Command plugin:window|show not allowed by ACL'],
    ['a body that is not JSON', 500, 'Internal Server Error', 'Internal Server Error'],
    ['an empty body', 404, '', 'play failed with status 404'],
  ])('rejects with %s', async (_what, status, body, rejection) => {
    shell.reply('play', { status, body });
    await expect(LauncherApi.play('survie')).rejects.toStrictEqual(rejection);
  });

  it('rejects with the message string when the request itself fails', async () => {
    shell.reply('get_feed', { fail: new TypeError('Load failed') });
    await expect(LauncherApi.getFeed()).rejects.toBe('Load failed');
  });

  it('rejects a 200 reply that is not JSON instead of resolving with garbage', async () => {
    shell.reply('get_settings', { status: 200, body: '<html>' });
    await expect(LauncherApi.getSettings()).rejects.toBeTypeOf('string');
  });

  it('percent-encodes shell command keys into one path segment', async () => {
    await invoke('plugin:window|toggle_maximize', {});
    expect(shell.calls[0].url).toBe('ipc://localhost/plugin%3Awindow%7Ctoggle_maximize');
    expect(shell.calls[0].cmd).toBe('plugin:window|toggle_maximize');
  });

  it('sends an empty object when a call has no arguments', async () => {
    await invoke('get_game');
    expect(shell.calls[0].args).toStrictEqual({});
  });
});

describe('shell commands', () => {
  // Every shell command named in the front-end's sources, however it is quoted.
  function shellCommandsInSources(): Set<string> {
    const src = fileURLToPath(new URL('../src', import.meta.url));
    const keys = new Set<string>();
    for (const file of readdirSync(src, { recursive: true, encoding: 'utf8' })) {
      if (!/\.tsx?$/.test(file)) continue;
      for (const [, , key] of readFileSync(join(src, file), 'utf8').matchAll(/(['"`])(plugin:[\w-]+\|[\w-]+)\1/g)) {
        keys.add(key);
      }
    }
    return keys;
  }

  it.each(['main', 'console'])('are all granted to the %s window', (window) => {
    const used = shellCommandsInSources();
    // The title bar's calls, so that a search finding nothing cannot pass.
    expect(used).toContain('plugin:window|start_dragging');
    const granted = new Set(loadContract().shellGrants[window]);
    expect([...used].filter((key) => !granted.has(key))).toStrictEqual([]);
  });

  // What the bridge puts on the wire, against the keys and shapes the shell
  // reads: a channel travels as its "__CHANNEL__:<id>" text.
  const update = { rid: 7, currentVersion: '0.1.16', version: '0.2.0', date: null, body: null, rawJson: {} };
  it.each([
    ['the title bar', () => WindowControls.minimize(), 'plugin:window|minimize'],
    ['the maximized state', () => WindowControls.isMaximized(), 'plugin:window|is_maximized'],
    ['a subscription', () => LauncherApi.onGameState(() => {}), 'plugin:event|listen'],
    ['the file picker', () => open({ title: 'T', filters: [{ name: 'Options', extensions: ['txt'] }] }), 'plugin:dialog|open'],
    ['an update check', () => Updater.check(), 'plugin:updater|check'],
    ['an update install', () => Updater.downloadAndInstall(update, () => {}), 'plugin:updater|download_and_install'],
    ['a restart', () => Process.restart(), 'plugin:process|restart'],
  ] as const)('%s sends %s the keys and value types the shell reads', async (_what, call, cmd) => {
    await call();
    const { shellCommands, records } = loadContract();
    const command = shellCommands.find((c) => c.name === cmd);
    expect(command, `${cmd} is not in the contract`).toBeDefined();
    const sent = shell.callsOf(cmd)[0].args as Record<string, unknown>;
    const declared = new Map(command!.args.map((a) => [a.key, a]));
    expect(Object.keys(sent).filter((key) => !declared.has(key)), 'keys the shell does not read').toStrictEqual([]);
    expect(command!.args.filter((a) => !a.optional && !(a.key in sent)).map((a) => a.key)).toStrictEqual([]);
    const wrong = Object.entries(sent).flatMap(([key, value]) => {
      const a = declared.get(key)!;
      return shapeProblems(value, a.optional ? { type: 'nullable', of: a.shape } : a.shape, records, key);
    });
    expect(wrong).toStrictEqual([]);
  });
});
