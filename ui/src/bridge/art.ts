import type { Account, GameMode, ModeArt } from './types';

// Avatar services; the content security policy's img-src lists both hosts.
export const AVATAR_SERVICE = 'https://mc-heads.net';
export const AVATAR_FALLBACK_SERVICE = 'https://minotar.net';

const ART_SCHEME = 'corv-art';

export const DEFAULT_ART: ModeArt = Object.freeze({
  icon: '',
  logoHeight: 0,
  backdrop: Object.freeze({
    kind: 'aurora' as const,
    base: '#120a10',
    blobs: Object.freeze(['#3a1027', '#e8752a', '#1d1030']) as string[],
  }),
  tint: Object.freeze(['#120a10', '#e8752a']) as string[],
});

/**
 * Mode art is never loaded from the network by the page: the backend serves it
 * from its cache under the `corv-art` scheme, the whole art URL being one path
 * segment. A URL that cannot be encoded (a lone surrogate) is kept as it is.
 */
export function toArtUrl(url: string): string {
  try {
    return `${ART_SCHEME}://localhost/${encodeURIComponent(url)}`;
  } catch {
    return url;
  }
}

export function resolveModeArt(mode: GameMode | null | undefined): ModeArt {
  if (!mode) return DEFAULT_ART;
  const art = mode.art;
  const resolved: ModeArt = { ...art, icon: toArtUrl(art.icon) };
  if (art.logo !== undefined && art.logo !== null) resolved.logo = toArtUrl(art.logo);
  if (art.backdrop.kind === 'image') {
    resolved.backdrop = { ...art.backdrop, src: toArtUrl(art.backdrop.src) };
  }
  return resolved;
}

function avatarId(account: Account): string {
  return account.kind === 'microsoft' ? account.uuid.replace(/-/g, '') : account.username;
}

const DASHED_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * A player's uuid or name as one path segment of an avatar URL; null when it
 * cannot be one: empty, a lone surrogate, or "." and "..", which a URL takes
 * as steps up the path even when percent-encoded.
 */
function avatarSegment(id: string): string | null {
  let segment: string;
  try {
    segment = encodeURIComponent(id);
  } catch {
    return null;
  }
  return segment === '' || segment === '.' || segment === '..' ? null : segment;
}

/** The avatar of a player known by uuid (its dashes dropped) or, failing that, by name. */
export function playerAvatarUrl(id: string, size = 32): string | null {
  const segment = avatarSegment(DASHED_UUID.test(id) ? id.replace(/-/g, '') : id);
  return segment && `${AVATAR_SERVICE}/avatar/${segment}/${size}`;
}

export function accountAvatarUrl(account: Account, size = 64): string | null {
  const segment = avatarSegment(avatarId(account));
  return segment && `${AVATAR_SERVICE}/avatar/${segment}/${size}`;
}

export function accountAvatarFallbackUrl(account: Account, size = 64): string | null {
  const segment = avatarSegment(avatarId(account));
  return segment && `${AVATAR_FALLBACK_SERVICE}/helm/${segment}/${size}.png`;
}
