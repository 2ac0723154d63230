import { describe, expect, it } from 'vitest';
import {
  DEFAULT_ART,
  STAGE_LABELS,
  accountAvatarFallbackUrl,
  accountAvatarUrl,
  playerAvatarUrl,
  resolveModeArt,
  stageLabel,
  toArtUrl,
} from '../src/bridge';
import type { Account, GameMode, InstallStage } from '../src/bridge';

describe('toArtUrl', () => {
  it('puts the whole art URL into one percent-encoded path segment of corv-art', () => {
    const art = 'https://launcher.corvath.fr/art/survie/back drop.png?v=2&x=a/b';
    const converted = toArtUrl(art);
    const prefix = 'corv-art://localhost/';
    expect(converted.startsWith(prefix)).toBe(true);
    const segment = converted.slice(prefix.length);
    expect(segment).not.toMatch(/[/?& ]/);
    expect(segment).toBe(
      'https%3A%2F%2Flauncher.corvath.fr%2Fart%2Fsurvie%2Fback%20drop.png%3Fv%3D2%26x%3Da%2Fb',
    );
    expect(decodeURIComponent(segment)).toBe(art);
  });

  it('keeps a URL that cannot be encoded as it is', () => {
    const broken = 'https://x/\uD800.png';
    expect(toArtUrl(broken)).toBe(broken);
  });
});

const mode = (art: GameMode['art']): GameMode => ({
  id: 'survie',
  name: 'Survie',
  tagline: '',
  minecraft: '1.21.4',
  server: { host: 'play.corvath.fr', port: 25565 },
  accounts: ['microsoft'],
  accent: '#e8752a',
  recommendedRamMb: 4096,
  available: true,
  art,
});

describe('resolveModeArt', () => {
  it('gives the default art when no mode is selected', () => {
    expect(resolveModeArt(null)).toStrictEqual({
      icon: '',
      logoHeight: 0,
      backdrop: { kind: 'aurora', base: '#120a10', blobs: ['#3a1027', '#e8752a', '#1d1030'] },
      tint: ['#120a10', '#e8752a'],
    });
    expect(resolveModeArt(undefined)).toBe(DEFAULT_ART);
  });

  it('converts icon, logo and an image backdrop, and passes the rest', () => {
    const art: GameMode['art'] = {
      icon: 'https://l.example/i.png',
      logo: 'https://l.example/l.png',
      logoHeight: 64,
      badge: 'NOUVEAU',
      trailer: 'abc123',
      backdrop: { kind: 'image', src: 'https://l.example/b.jpg', focus: '30% 40%', zoom: 1.2 },
      tint: ['#000000', '#ffffff'],
    };
    const m = mode(art);
    expect(resolveModeArt(m)).toStrictEqual({
      icon: toArtUrl('https://l.example/i.png'),
      logo: toArtUrl('https://l.example/l.png'),
      logoHeight: 64,
      badge: 'NOUVEAU',
      trailer: 'abc123',
      backdrop: { kind: 'image', src: toArtUrl('https://l.example/b.jpg'), focus: '30% 40%', zoom: 1.2 },
      tint: ['#000000', '#ffffff'],
    });
    // A copy: the mode record itself is left as the backend sent it.
    expect(m.art.icon).toBe('https://l.example/i.png');
    expect(m.art.backdrop).toStrictEqual(art.backdrop);
  });

  it('leaves an aurora backdrop and a missing logo alone', () => {
    const backdrop = { kind: 'aurora' as const, base: '#101010', blobs: ['#202020'] };
    const resolved = resolveModeArt(mode({ icon: 'https://l.example/i.png', logoHeight: 0, backdrop, tint: [] }));
    expect(resolved.backdrop).toStrictEqual(backdrop);
    expect('logo' in resolved).toBe(false);
  });
});

describe('avatar URLs', () => {
  const microsoft: Account = { uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5', username: 'Notch', kind: 'microsoft' };
  const offline: Account = { uuid: 'aaaaaaaa-bbbb-3ccc-8ddd-eeeeeeeeeeee', username: 'Steve_01', kind: 'offline' };

  it.each([
    ['a Microsoft account: the uuid without dashes', microsoft, 'https://mc-heads.net/avatar/069a79f444e94726a5befca90e38aaf5/64', 'https://minotar.net/helm/069a79f444e94726a5befca90e38aaf5/64.png'],
    ['an offline account: the name as typed', offline, 'https://mc-heads.net/avatar/Steve_01/64', 'https://minotar.net/helm/Steve_01/64.png'],
  ])('%s', (_what, account, url, fallback) => {
    expect(accountAvatarUrl(account)).toBe(url);
    expect(accountAvatarFallbackUrl(account)).toBe(fallback);
  });

  it('honours the size and percent-encodes the id', () => {
    const odd: Account = { uuid: 'x', username: 'a/b?c', kind: 'offline' };
    expect(accountAvatarUrl(odd, 128)).toBe('https://mc-heads.net/avatar/a%2Fb%3Fc/128');
    expect(accountAvatarFallbackUrl(odd, 16)).toBe('https://minotar.net/helm/a%2Fb%3Fc/16.png');
  });

  it('builds a player avatar from a uuid, 32 px by default', () => {
    expect(playerAvatarUrl('069a79f4-44e9-4726-a5be-fca90e38aaf5')).toBe(
      'https://mc-heads.net/avatar/069a79f444e94726a5befca90e38aaf5/32',
    );
    expect(playerAvatarUrl('069a79f444e94726a5befca90e38aaf5', 48)).toBe(
      'https://mc-heads.net/avatar/069a79f444e94726a5befca90e38aaf5/48',
    );
  });

  // A name from the events feed is whatever the network sends: it must stay one
  // segment of the avatar path, or give no URL at all.
  it.each([
    ['a plain name', 'Steve_01', 'https://mc-heads.net/avatar/Steve_01/32'],
    ['a name with dashes keeps them', 'a-b', 'https://mc-heads.net/avatar/a-b/32'],
    ['slashes, query and fragment are escaped', '../x?y#z', 'https://mc-heads.net/avatar/..%2Fx%3Fy%23z/32'],
    ['spaces and accents are escaped', 'Élo di', 'https://mc-heads.net/avatar/%C3%89lo%20di/32'],
    ['a leading dot stays', '.Bedrock', 'https://mc-heads.net/avatar/.Bedrock/32'],
    ['"." would step the path', '.', null],
    ['".." would step the path', '..', null],
    ['empty', '', null],
    ['a lone surrogate cannot be encoded', '\ud800x', null],
  ])('a player name as avatar id: %s', (_what, name, url) => {
    expect(playerAvatarUrl(name)).toBe(url);
    if (url) expect(new URL(url).pathname.split('/')).toHaveLength(4);
  });

  it('gives an offline account named ".." no avatar URL', () => {
    const dots: Account = { uuid: 'x', username: '..', kind: 'offline' };
    expect(accountAvatarUrl(dots)).toBeNull();
    expect(accountAvatarFallbackUrl(dots)).toBeNull();
  });
});

describe('stage labels', () => {
  it.each<[InstallStage, string]>([
    ['resolving_version', 'Vérification de la version'],
    ['java', 'Préparation de Java'],
    ['loader', 'Installation de Fabric'],
    ['client', 'Téléchargement du jeu'],
    ['libraries', 'Bibliothèques'],
    ['assets', 'Ressources du jeu'],
    ['mods', 'Mods du mode'],
    ['launching', 'Lancement'],
  ])('%s is shown as %s', (stage, label) => {
    expect(STAGE_LABELS[stage]).toBe(label);
    expect(stageLabel(stage)).toBe(label);
  });

  it.each([undefined, null, '', 'hasOwnProperty', 'unknown_stage'])('%s is shown as Préparation', (stage) => {
    expect(stageLabel(stage)).toBe('Préparation');
  });
});
