// What can be brought over from other launchers, what is chosen by default,
// and how an import's outcome reads.

import { catalogueSentence } from '../../bridge/errors';
import type { ImportFailure, ImportResult, ModsImportSource, OptionsSource, PackEntry } from '../../bridge/types';
import { failedModsLine, importableMods } from '../mods/text';

export const IMPORT_KINDS = ['options', 'resource', 'shader', 'mods'] as const;
export type ImportKind = (typeof IMPORT_KINDS)[number];

export interface ImportScan {
  options: OptionsSource[] | null;
  resource: PackEntry[] | null;
  shader: PackEntry[] | null;
  mods: ModsImportSource[] | null;
  modsError: 'network' | 'other' | null;
}

export const EMPTY_SCAN: ImportScan = Object.freeze({ options: null, resource: null, shader: null, mods: null, modsError: null });

export function isImportablePack(p: PackEntry): boolean {
  return !p.already && p.compat !== 'newer';
}

export function defaultPackSelection(packs: PackEntry[]): Set<string> {
  return new Set(packs.filter((p) => isImportablePack(p) && (p.compat !== 'older' || p.enabled)).map((p) => p.path));
}

export function allImportablePacks(packs: PackEntry[]): Set<string> {
  return new Set(packs.filter(isImportablePack).map((p) => p.path));
}

export function importableCount(scan: ImportScan, kind: ImportKind, installed: ReadonlySet<string>): number {
  if (kind === 'options') return scan.options?.length ?? 0;
  if (kind === 'mods') return new Set(importableMods(scan.mods ?? [], installed).map((m) => m.project)).size;
  return (scan[kind] ?? []).filter(isImportablePack).length;
}

export function allSourcesLoaded(scan: ImportScan): boolean {
  return IMPORT_KINDS.every((k) => scan[k] !== null);
}

export const PACK_FAILURE_REASONS: Readonly<Record<string, string>> = Object.freeze({
  io: "impossible d'écrire",
  network: 'hors ligne',
  integrity: 'fichier corrompu',
  invalid_data: 'fichier illisible',
  not_found: 'fichier introuvable',
});

export function packDisplayName(name: string): string {
  return name
    .replace(/\.zip$/i, '')
    .replace(/§[\s\S]?/g, '')
    .trim();
}

export function sourceLabel(source: string, profile: string | null): string {
  return profile ? `${source} · ${profile}` : source;
}

export function packFailureSummary(failed: ImportFailure[]): string {
  return failed.map((f) => `${packDisplayName(f.name)} (${catalogueSentence(PACK_FAILURE_REASONS, f.code) ?? 'erreur'})`).join(', ');
}

export type PackTag = { text: string; tone: 'muted' | 'warn' | 'ok' } | null;

export function packTag(p: PackEntry, minecraft: string): PackTag {
  if (p.already) return { text: 'Déjà là', tone: 'muted' };
  if (p.compat === 'newer') return { text: `Pas pour ${minecraft}`, tone: 'muted' };
  if (p.compat === 'older') return { text: 'Ancien format', tone: 'warn' };
  if (p.enabled) return { text: 'Activé', tone: 'ok' };
  return null;
}

/**
 * The line after a pack import. Packs the mode already had are counted as
 * kept, apart from the ones really copied.
 */
export function packImportMessage(r: ImportResult): string {
  const copied = r.copied.length;
  const kept = r.kept.length;
  const parts: string[] = [];
  if (copied > 0 || kept === 0) parts.push(`${copied} ${copied > 1 ? 'importés' : 'importé'}`);
  if (kept > 0) parts.push(`${kept} déjà là`);
  let text = parts.join(', ');
  if (r.enabled.length > 0) text += ', activé';
  text += '.';
  if (r.failed.length > 0) text += ` Pas pu : ${packFailureSummary(r.failed)}.`;
  return text;
}

/** The line after installing mods; the ones that failed are named. */
export function modsImportMessage(done: number, total: number, failedNames: string[]): string {
  const head =
    done === total ? (done > 1 ? `${done} mods installés.` : `${done} mod installé.`) : `${done} sur ${total} installés.`;
  const failed = failedModsLine(failedNames);
  return failed ? `${head} ${failed}` : head;
}
