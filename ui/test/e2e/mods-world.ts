// What the fake shell answers for a mode's mods, packs and imports: small
// records built on demand, and answers a test can hold back and release.
import type {
  InstallPlan,
  ModEntry,
  ModsImportSource,
  ModsOverview,
  OptionsSource,
  PackEntry,
  SearchHitView,
} from '../../src/bridge/types';
import type { Reply } from './harness';

export { modEntry } from '../support/fixtures';

export function overview(installed: ModEntry[], over: Partial<ModsOverview> = {}): ModsOverview {
  return {
    minecraft: '1.21.4',
    loader: '0.16.9',
    pack: {
      name: 'Survie Essentials',
      versionNumber: '3.2.0',
      modCount: 4,
      files: ['fabric-api-0.110.5+1.21.4.jar', 'sodium-fabric-0.6.5+mc1.21.4.jar', 'lithium-fabric-0.14.3.jar', 'Xaeros_Minimap.jar'],
    },
    installed,
    manual: [],
    pending: false,
    ...over,
  };
}

export function hits(prefix: string, from: number, count: number): SearchHitView[] {
  return Array.from({ length: count }, (_, i) => ({
    project: `${prefix}${from + i}`,
    slug: `${prefix}-${from + i}`,
    title: `${prefix[0].toUpperCase()}${prefix.slice(1)} ${from + i}`,
    description: 'Un mod pour tester la recherche, avec une description qui tient sur deux lignes au plus dans sa carte.',
    iconUrl: null,
    downloads: 1_250_000 - (from + i) * 1000,
    author: 'Modrinth',
    state: 'installable' as const,
  }));
}

export const plan = (over: Partial<InstallPlan> = {}): InstallPlan => ({ adds: [], blockers: [], conflicts: [], installable: true, ...over });

/** An answer held until the test releases it. */
export function held() {
  let release!: (r: { status: number; body: unknown }) => void;
  const pending = new Promise<{ status: number; body: unknown }>((r) => (release = r));
  return { reply: { pending } as Reply, ok: (body: unknown) => release({ status: 200, body }), fail: (code: string) => release({ status: 400, body: { code, message: `${code} failure` } }) };
}

export const OPTIONS: OptionsSource[] = [
  { source: 'Minecraft', profile: null, path: '/home/p/.minecraft/options.txt', modifiedMs: Date.UTC(2026, 10, 3), language: 'fr_fr' },
  { source: 'Prism', profile: 'Fabulously Optimized', path: '/home/p/.local/share/PrismLauncher/instances/FO/.minecraft/options.txt', modifiedMs: Date.UTC(2026, 5, 12), language: 'en_us' },
];

export function packEntry(name: string, over: Partial<PackEntry> = {}): PackEntry {
  return {
    kind: 'resource',
    source: 'Minecraft',
    profile: null,
    name,
    path: `/home/p/.minecraft/resourcepacks/${name}`,
    sizeBytes: 3_400_000,
    description: '',
    icon: null,
    format: 46,
    compat: 'compatible',
    enabled: false,
    already: false,
    modifiedMs: 0,
    ...over,
  };
}

export const RESOURCE_PACKS: PackEntry[] = [
  packEntry('Faithful 32x.zip', { description: 'Le style Minecraft, en plus fin.', enabled: true }),
  packEntry('§6Fresh §rAnimations.zip'),
  packEntry('Old Classic.zip', { compat: 'older' }),
  packEntry('Future.zip', { compat: 'newer' }),
  packEntry('Already.zip', { already: true }),
];

export const SHADER_PACKS: PackEntry[] = [
  packEntry('ComplementaryReimagined.zip', { kind: 'shader', path: '/home/p/.minecraft/shaderpacks/ComplementaryReimagined.zip', enabled: true, compat: 'unknown', format: null }),
];

export function importSources(): ModsImportSource[] {
  const mod = (project: string, title: string, state: 'installable' | 'installed' | 'inPack' = 'installable') => ({
    project,
    slug: project,
    title,
    iconUrl: null,
    fileName: `${project}-1.0.jar`,
    versionNumber: '1.0.0',
    state,
  });
  return [
    {
      launcher: 'Prism',
      instance: 'Fabulously Optimized',
      path: '/home/p/.local/share/PrismLauncher/instances/FO/.minecraft/mods',
      mods: [mod('sodium', 'Sodium', 'inPack'), mod('iris', 'Iris'), mod('zoomify', 'Zoomify')],
      incompatible: [{ project: 'old', title: 'OldHud', iconUrl: null, fileName: 'oldhud-1.8.jar', versionNumber: '1.8' }],
      skipped: 2,
    },
    { launcher: 'Corvath', instance: 'skyblock', path: '/home/p/.local/share/corvath/instances/skyblock/mods', mods: [mod('iris', 'Iris')], incompatible: [], skipped: 0 },
    { launcher: 'Lunar', instance: '', path: '/home/p/.lunarclient/mods', mods: [], incompatible: [], skipped: 0 },
  ];
}
