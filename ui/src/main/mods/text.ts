// The mods views' own wording and the pure rules behind it: error sentences,
// install-plan warnings, jar names, import rows and counts.

import { busyCauseSentence, catalogueSentence, normalizeError } from '../../bridge/errors';
import type { InstallPlan, ModsImportSource, ModsOverview, SearchHitView, GameMode } from '../../bridge/types';

export const MODS_FALLBACK_ERROR = 'Une erreur est survenue.';

export const MODS_ERRORS: Readonly<Record<string, string>> = Object.freeze({
  network: 'Pas de connexion à Modrinth. Les mods déjà installés restent jouables.',
  mods: "Les mods de ce mode n'ont pas pu être lus.",
  // The one control that checks a mode's files again is in the mode menu.
  integrity: 'Un fichier téléchargé est corrompu. Réessaie, ou utilise Vérifier les fichiers (menu du mode).',
  io: "Le launcher n'a pas pu écrire dans le dossier du mode.",
  busy: 'Une installation est en cours. Réessaie quand elle est terminée.',
  disk_full: "Il n'y a plus assez de place sur le disque.",
  antivirus: "Ton antivirus a bloqué un mod. Autorise le dossier CorvLauncher dans l'antivirus.",
});

export function modsErrorText(err: unknown): string {
  const error = normalizeError(err);
  return busyCauseSentence(error) ?? catalogueSentence(MODS_ERRORS, error.code) ?? MODS_FALLBACK_ERROR;
}

export const SEARCH_DEBOUNCE_MS = 350;
export const SEARCH_PAGE_SIZE = 24;

export const MOD_CATEGORIES: readonly { label: string; category: string | null }[] = Object.freeze([
  { label: 'Tous', category: null },
  { label: 'Perfs', category: 'optimization' },
  { label: 'Visuel', category: 'decoration' },
  { label: 'Pratique', category: 'utility' },
  { label: 'Sons', category: 'audio' },
  { label: 'Jeu', category: 'game-mechanics' },
]);

export function searchSort(query: string): 'downloads' | 'relevance' {
  return query.trim() === '' ? 'downloads' : 'relevance';
}

/** "{n} {word}", the word taking an "s" above 1. */
export function countPhrase(n: number, word: string): string {
  return `${n} ${word}${n > 1 ? 's' : ''}`;
}

export function installPlanWarnings(plan: InstallPlan, name: (project: string) => string): string[] {
  const texts: string[] = [];
  for (const c of plan.conflicts ?? []) {
    texts.push(`${name(c.project)} est incompatible avec ${name(c.with)}, qui est installé. Garder les deux fera probablement planter le jeu.`);
  }
  for (const b of plan.blockers ?? []) {
    if (b.kind === 'missingDependency') {
      texts.push(`${name(b.dep)} est requis par ${name(b.project)} mais introuvable pour cette version : le mod peut ne pas fonctionner.`);
    } else if (b.kind === 'unavailable') {
      texts.push(`Modrinth n'a pas répondu pour ${name(b.project)}, réessaie plus tard.`);
    }
  }
  return texts;
}

export function forcedNotice(n: number): string {
  return n === 1
    ? 'Un mod a été forcé sans version pour ce Minecraft : si le jeu refuse de démarrer, retire-le dans Mes mods.'
    : `${n} mods ont été forcés sans version pour ce Minecraft : si le jeu refuse de démarrer, retire-les dans Mes mods.`;
}

export function failedInstallNotice(n: number): string {
  return n === 1
    ? "Un mod n'a pas pu être installé. Réessaie depuis Explorer."
    : `${n} mods n'ont pas pu être installés. Réessaie depuis Explorer.`;
}

/** The line that names what could not be installed; null when nothing failed. */
export function failedModsLine(names: string[]): string | null {
  return names.length > 0 ? `Pas pu installer : ${names.join(', ')}.` : null;
}

export type CardState = 'working' | 'inPack' | 'installed' | 'installable';

export function hitState(hit: SearchHitView, overview: ModsOverview | null, busy: string | null): CardState {
  if (busy === hit.project) return 'working';
  if (hit.state === 'inPack') return 'inPack';
  if (overview?.installed.some((m) => m.project === hit.project)) return 'installed';
  return 'installable';
}

export function footerText(overview: ModsOverview | null): string {
  const n = overview?.pack?.modCount ?? 0;
  const m = overview?.installed.length ?? 0;
  return `${n} mods du pack, ${m} ${m === 1 ? 'ajouté' : 'ajoutés'}`;
}

export function installedHeading(installed: number, updates: number): string {
  const tail =
    updates === 0 ? ' · tout est à jour' : updates === 1 ? ' · 1 mise à jour disponible' : ` · ${updates} mises à jour disponibles`;
  return `${installed} ${installed === 1 ? 'mod' : 'mods'}${tail}`;
}

export const LOADER_SUFFIXES: ReadonlySet<string> = new Set(['fabric', 'forge', 'neoforge', 'quilt', 'universal']);

function cleanName(text: string): string {
  const parts = text.split(/[-_]/).filter((p) => p !== '');
  while (parts.length > 1 && LOADER_SUFFIXES.has(parts[parts.length - 1].toLowerCase())) parts.pop();
  const joined = parts.join(' ');
  return joined.charAt(0).toUpperCase() + joined.slice(1);
}

export function parseJarName(fileName: string): { name: string; version: string | null } {
  const base = fileName.replace(/\.jar(\.disabled)?$/i, '');
  const m = /-v?\d/.exec(base);
  if (!m || m.index === 0) return { name: cleanName(base), version: null };
  const rest = base.slice(m.index + 1);
  return { name: cleanName(base.slice(0, m.index)), version: rest.startsWith('v') ? rest.slice(1) : rest };
}

export function forcedJarPath(source: Pick<ModsImportSource, 'path'>, jar: { fileName: string }): string {
  return `${source.path}/${jar.fileName}`;
}

export function importSourceLabel(source: Pick<ModsImportSource, 'launcher' | 'instance'>): string {
  return source.instance !== '' ? `${source.launcher} / ${source.instance}` : source.launcher;
}

/** The heading of a source: the launcher's own modes are named, not shown by id. */
export function importSourceHeading(source: Pick<ModsImportSource, 'launcher' | 'instance'>, modes: Pick<GameMode, 'id' | 'name'>[]): string {
  if (source.launcher === 'Corvath' && source.instance !== '') {
    return `${source.launcher} / ${modes.find((m) => m.id === source.instance)?.name ?? source.instance}`;
  }
  return importSourceLabel(source);
}

/** The mods that can be brought in: found installable elsewhere and not in the mode yet. */
export function importableMods(sources: ModsImportSource[], installed: ReadonlySet<string>) {
  return sources.flatMap((s) => s.mods).filter((m) => m.state === 'installable' && !installed.has(m.project));
}

export function importableModIds(sources: ModsImportSource[], installed: ReadonlySet<string>): Set<string> {
  return new Set(importableMods(sources, installed).map((m) => m.project));
}

export function installedIds(overview: ModsOverview | null): Set<string> {
  return new Set(overview?.installed.map((m) => m.project) ?? []);
}

export function importHeading(importable: number, incompatible: number): string {
  const head = importable === 0 ? 'Tout est déjà là' : importable === 1 ? '1 mod compatible' : `${importable} mods compatibles`;
  if (incompatible <= 0) return head;
  return `${head} · ${incompatible} ${incompatible === 1 ? 'incompatible' : 'incompatibles'}`;
}

export function importButtonLabel(importing: boolean, count: number): string {
  if (importing) return 'Importation…';
  return count > 0 ? `Importer ${count}` : 'Importer';
}

export function forcedModsNotice(count: number): string | null {
  if (count <= 0) return null;
  return count === 1 ? 'Un mod forcé : le jeu peut refuser de démarrer.' : `${count} mods forcés : le jeu peut refuser de démarrer.`;
}

const SHORT_DATE = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'short', year: 'numeric' });

/** Day number, abbreviated month, year; empty for a date that does not parse. */
export function shortDate(value: string | number): string {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? '' : SHORT_DATE.format(d);
}

/** How a project or a forced jar (by its path) found in the sources is named to the player. */
export function importItemName(sources: ModsImportSource[], key: string): string {
  for (const s of sources) {
    const mod = s.mods.find((m) => m.project === key);
    if (mod) return mod.title;
    const jar = s.incompatible.find((j) => forcedJarPath(s, j) === key);
    if (jar) return jar.title;
  }
  return key;
}
