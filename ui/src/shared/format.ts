// Every figure the player reads, in French: decimal comma, fr-FR digit groups,
// sizes on steps of 1024.

const GROUPED = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });

function oneDecimal(value: number): string {
  return value.toFixed(1).replace('.', ',');
}

/** Whole numbers with fr-FR digit groups (player counts, balances, result counts). */
export function formatNumber(n: number): string {
  return GROUPED.format(n);
}

const BYTE_UNITS = ['o', 'Ko', 'Mo', 'Go'] as const;

export function formatBytes(n: number): string {
  if (!(n > 0)) return '0 o';
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = unit === 0 ? String(Math.round(value)) : oneDecimal(value);
  return `${text} ${BYTE_UNITS[unit]}`;
}

/** The one rounding of every progress figure: nearest integer, never above 100. */
export function percentOf(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

const COUNT_STEPS: [number, string][] = [
  [1_000_000_000, 'Md'],
  [1_000_000, 'M'],
  [1_000, 'k'],
];

export function formatCount(n: number): string {
  for (const [step, suffix] of COUNT_STEPS) {
    if (n < step) continue;
    const q = n / step;
    const text = q >= 10 || Number.isInteger(q) ? String(Math.round(q)) : oneDecimal(q);
    return `${text} ${suffix}`;
  }
  return formatNumber(n);
}

export function formatMemory(mb: number): string {
  const gb = mb / 1024;
  return `${mb % 1024 === 0 ? String(gb) : oneDecimal(gb)} Go`;
}

const HOUR_MS = 3_600_000;

export function formatPlaytime(ms: number): string {
  const hours = ms / HOUR_MS;
  if (hours < 1) return `${Math.max(1, Math.round(ms / 60_000))} min de jeu`;
  if (hours < 10) {
    const tenths = Math.round(hours * 10) / 10;
    return `${String(tenths).replace('.', ',')} h de jeu`;
  }
  return `${Math.round(hours)} h de jeu`;
}
