import type { BusyCause, CommandError } from './types';

export const FALLBACK_ERROR = 'Le launcher a rencontré un problème.';

export const GENERAL_ERRORS: Readonly<Record<string, string>> = Object.freeze({
  game_crashed: "Le jeu s'est fermé tout seul.",
  already_running: 'Une partie est déjà lancée.',
  busy: "Une installation est déjà en cours pour ce mode. Attends qu'elle finisse.",
  cancelled: "L'installation a été interrompue. Relance-la depuis Installer.",
  no_account: 'Ajoute un compte pour jouer.',
  unknown_account: "Ce compte n'est plus enregistré dans le launcher.",
  account_not_accepted: "Ce serveur n'accepte pas ce type de compte.",
  unknown_mode: "Ce mode n'existe plus.",
  not_found: "Un fichier n'est plus disponible sur le serveur. Réessaie plus tard.",
  network: 'Impossible de joindre les serveurs de téléchargement.',
  integrity: 'Un fichier téléchargé est corrompu. Réessaie.',
  io: "Impossible d'écrire dans le dossier du launcher.",
  invalid_data: 'Le serveur a renvoyé des données inattendues. Réessaie plus tard.',
  unknown_version: 'Cette version de Minecraft est inconnue de Mojang.',
  java: "Java n'a pas pu être installé.",
  account: 'La session du compte a expiré. Reconnecte-toi.',
  keyring_unavailable: 'Le trousseau du système a refusé l\'accès. Déverrouille-le, puis réessaie.',
  launch: "Le jeu n'a pas pu démarrer.",
  mods: "Les mods du mode n'ont pas pu être installés.",
  disk_full: "Il n'y a plus assez de place sur le disque. Libère au moins 2 Go, puis réessaie.",
  antivirus:
    "Ton antivirus a bloqué un fichier du jeu. Autorise le dossier CorvLauncher dans l'antivirus, puis utilise Vérifier les fichiers.",
  invalid_url: "Ce lien n'est pas valide.",
  url_not_allowed: "Le launcher n'ouvre pas ce site.",
  window: "La fenêtre n'a pas pu être ouverte.",
  opener: "Le navigateur n'a pas pu être ouvert.",
  internal: FALLBACK_ERROR,
});

/**
 * A `busy` answer whose cause the backend gave: what holds the work up, and
 * what the player can do about it. Without a cause (this launcher's own job
 * holds the slot) the `busy` sentence of `GENERAL_ERRORS` stands.
 */
export const BUSY_CAUSES: Readonly<Record<BusyCause, string>> = Object.freeze({
  runtimeSwitching: 'Java est en train de passer à une nouvelle version. Réessaie dans un instant.',
  runtimeChanged: 'Java a changé pendant le lancement du jeu. Relance la partie.',
  runtimeInUse: "Java ne peut pas être réparé pendant qu'une partie l'utilise. Ferme le jeu : il sera réparé au prochain lancement.",
  versionSwitching: 'Un autre programme Corvath met à jour cette version de Minecraft. Réessaie quand il aura fini.',
  versionInUse:
    "Cette version de Minecraft est utilisée par une partie ou par une autre installation. Attends qu'elle se termine ou ferme le jeu, puis réessaie.",
  modeElsewhere: 'Un autre programme Corvath modifie ce mode. Réessaie quand il aura fini.',
  gameElsewhere: "Le jeu de ce mode tourne dans un autre programme Corvath. Ferme-le d'abord.",
});

/**
 * Looks a code up in a catalogue of sentences. Only the catalogue's own keys
 * count: a code such as "constructor" must not find something on the prototype.
 */
export function catalogueSentence(catalogue: Readonly<Record<string, string>>, code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(catalogue, code) ? catalogue[code] : undefined;
}

export function isCommandError(value: unknown): value is CommandError {
  return typeof value === 'object' && value !== null && 'code' in value && 'message' in value;
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    return String(value);
  } catch {
    // An object without a usable toString, such as one made with a null prototype.
    try {
      return JSON.stringify(value) ?? 'unknown error';
    } catch {
      return 'unknown error';
    }
  }
}

/**
 * Turns any rejection into a `CommandError`: a shell refusal or a failed
 * request (plain strings) becomes code "internal" with that text as message.
 * A cause the backend gave is kept as it came.
 */
export function normalizeError(value: unknown): CommandError {
  if (isCommandError(value)) {
    const error: CommandError = { code: textOf(value.code), message: textOf(value.message) };
    if (typeof value.cause === 'string') error.cause = value.cause;
    return error;
  }
  return { code: 'internal', message: textOf(value) };
}

/** The sentence of a `busy` answer's cause; none for another code, or a cause without one. */
export function busyCauseSentence(error: CommandError): string | undefined {
  if (error.code !== 'busy' || error.cause === undefined) return undefined;
  return catalogueSentence(BUSY_CAUSES, error.cause);
}

export interface ErrorDescription {
  title: string;
  // The backend's English text, shown only where the sentence alone would hide the cause.
  detail: string | null;
}

export function describeError(error: unknown): ErrorDescription {
  const normal = normalizeError(error);
  const { code, message } = normal;
  const sentence = busyCauseSentence(normal) ?? catalogueSentence(GENERAL_ERRORS, code);
  const showDetail = sentence === undefined || code === 'game_crashed' || code === 'internal';
  return { title: sentence ?? FALLBACK_ERROR, detail: showDetail ? message : null };
}
