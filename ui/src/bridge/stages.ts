import { catalogueSentence } from './errors';
import type { InstallStage } from './types';

// One label per stage the backend reports: a stage it adds or renames fails the type check here.
export const STAGE_LABELS: Readonly<Record<InstallStage, string>> = Object.freeze({
  resolving_version: 'Vérification de la version',
  java: 'Préparation de Java',
  loader: 'Installation de Fabric',
  client: 'Téléchargement du jeu',
  libraries: 'Bibliothèques',
  assets: 'Ressources du jeu',
  mods: 'Mods du mode',
  launching: 'Lancement',
});

export const STAGE_FALLBACK_LABEL = 'Préparation';

export function stageLabel(stage: string | null | undefined): string {
  if (!stage) return STAGE_FALLBACK_LABEL;
  return catalogueSentence(STAGE_LABELS, stage) ?? STAGE_FALLBACK_LABEL;
}
