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

export function playerAvatarUrl(id: string, size = 32): string {
  return `${AVATAR_SERVICE}/avatar/${encodeURIComponent(id.replace(/-/g, ''))}/${size}`;
}

export function accountAvatarUrl(account: Account, size = 64): string {
  return `${AVATAR_SERVICE}/avatar/${encodeURIComponent(avatarId(account))}/${size}`;
}

export function accountAvatarFallbackUrl(account: Account, size = 64): string {
  return `${AVATAR_FALLBACK_SERVICE}/helm/${encodeURIComponent(avatarId(account))}/${size}.png`;
}
