// The backend the fake shell plays for the main window: a few modes, settings,
// and answers that tests replace one by one.
import type { Account, GameMode, Settings } from '../../src/bridge/types';
import { DEFAULT_SETTINGS } from '../../src/shared/store';
import type { Answer } from './harness';

function mode(id: string, name: string, accent: string, over: Partial<GameMode> = {}): GameMode {
  return {
    id,
    name,
    tagline: `${name} : le mode ${id} du réseau.`,
    minecraft: '1.21.4',
    server: { host: `${id}.example.invalid`, port: 25565 },
    accounts: ['microsoft', 'offline'],
    accent,
    recommendedRamMb: 4096,
    available: true,
    art: {
      icon: `https://art.example.invalid/${id}.png`,
      logoHeight: 0,
      backdrop: { kind: 'aurora', base: '#120a10', blobs: ['#3a1027', accent, '#1d1030'] },
      tint: ['#120a10', accent],
    },
    ...over,
  };
}

export const MODES: GameMode[] = [
  mode('survie', 'Survie', '#e8752a'),
  mode('skyblock', 'Skyblock', '#4cc586', { accounts: ['microsoft'] }),
  mode('factions', 'Factions', '#b52d24'),
  mode('creatif', 'Créatif', '#f5c542', { available: false }),
];

export const SETTINGS: Settings = { ...DEFAULT_SETTINGS };

export const STEVE: Account = { uuid: '5627dd98-e6be-3c21-b8a8-e92344183641', username: 'Steve', kind: 'offline' };
export const ALEX: Account = { uuid: '0f5a1e5c-1111-4222-8333-944445555666', username: 'Alex', kind: 'microsoft' };

export function backend(accounts: Account[] = []): Record<string, Answer> {
  return {
    get_modes: () => MODES,
    get_accounts: () => ({ active: accounts[0]?.uuid ?? null, accounts }),
    get_settings: () => SETTINGS,
    get_game: () => null,
    get_install_status: () => ({ state: 'notInstalled' }),
    get_playtime: () => 0,
    get_launcher_version: () => '1.4.0',
    get_memory_budget: () => ({ totalMb: 15800, maxMb: 12288 }),
    set_settings: (args) => args.settings,
    set_mode_order: () => null,
    'plugin:window|is_maximized': () => false,
  };
}
