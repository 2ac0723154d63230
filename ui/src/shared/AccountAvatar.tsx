import { useState } from 'react';
import { accountAvatarFallbackUrl, accountAvatarUrl } from '../bridge/art';
import type { Account } from '../bridge/types';

/** The player's head from the avatar service, then the fallback service, then the initial. */
export function AccountAvatar({ account, size = 32 }: { account: Account; size?: number }) {
  // The chain starts again for another account.
  const key = `${account.kind}:${account.uuid}:${account.username}`;
  const [failed, setFailed] = useState({ key, count: 0 });
  const attempt = failed.key === key ? failed.count : 0;
  const src = attempt === 0 ? accountAvatarUrl(account) : attempt === 1 ? accountAvatarFallbackUrl(account) : null;
  const radius = Math.max(6, size * 0.28);
  const box = {
    width: size,
    height: size,
    borderRadius: radius,
    background: 'var(--brand-plum)',
  };
  if (src === null) {
    return (
      <span
        aria-hidden
        className="inline-flex flex-none items-center justify-center font-bold"
        style={{ ...box, fontSize: size * 0.42 }}
      >
        {account.username.charAt(0).toUpperCase()}
      </span>
    );
  }
  return (
    <img
      src={src}
      alt=""
      className="flex-none"
      style={{ ...box, imageRendering: 'pixelated' }}
      onError={() => setFailed({ key, count: attempt + 1 })}
    />
  );
}
