// The network's own pages; the store opens in the launcher's web window.
export const STORE_PAGE = 'https://corvath.fr/fr/store';
export const DISCORD_INVITE = 'https://discord.gg/corvath';
export const STORE_WINDOW = { label: 'store', title: 'Boutique Corvath' } as const;

export function storeUrl(params: Record<string, string | undefined>): string {
  const url = new URL(STORE_PAGE);
  for (const [k, v] of Object.entries(params)) if (v !== undefined) url.searchParams.set(k, v);
  return url.toString();
}
