import type { Account, GameMode, ModEntry } from '../../src/bridge/types';

export function mode(id: string, over: Partial<GameMode> = {}): GameMode {
  return {
    id,
    name: id[0].toUpperCase() + id.slice(1),
    tagline: `Le mode ${id}.`,
    minecraft: '1.21.4',
    server: { host: `${id}.example.invalid`, port: 25565 },
    accounts: ['microsoft', 'offline'],
    accent: '#e8752a',
    recommendedRamMb: 4096,
    available: true,
    art: { icon: `https://art.invalid/${id}.png`, logoHeight: 0, backdrop: { kind: 'aurora', base: '#120a10', blobs: ['#3a1027'] }, tint: ['#120a10', '#e8752a'] },
    ...over,
  };
}

export const steve: Account = { uuid: '5627dd98-e6be-3c21-b8a8-e92344183641', username: 'Steve', kind: 'offline' };
export const alex: Account = { uuid: '0f5a1e5c-1111-4222-8333-944445555666', username: 'Alex', kind: 'microsoft' };

/** A mod the player added, enabled, at version "{project}-v2". */
export function modEntry(project: string, name = project[0].toUpperCase() + project.slice(1), over: Partial<ModEntry> = {}): ModEntry {
  return {
    project,
    slug: project,
    name,
    description: '',
    iconUrl: null,
    version: `${project}-v2`,
    enabled: true,
    explicit: true,
    stale: false,
    providedByPack: false,
    ...over,
  };
}
