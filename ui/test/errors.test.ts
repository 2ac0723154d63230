import { describe, expect, it } from 'vitest';
import { GENERAL_ERRORS, describeError, isCommandError, normalizeError } from '../src/bridge';

const FALLBACK = 'Le launcher a rencontré un problème.';

describe('GENERAL_ERRORS', () => {
  it('holds the French sentence of every general code', () => {
    expect(GENERAL_ERRORS).toStrictEqual({
      game_crashed: "Le jeu s'est fermé tout seul.",
      already_running: 'Une partie est déjà lancée.',
      busy: "Une installation est déjà en cours pour ce mode. Attends qu'elle finisse.",
      cancelled: "L'installation a été interrompue. Relance-la depuis Installer.",
      no_account: 'Ajoute un compte pour jouer.',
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
      keyring_unavailable: "Le trousseau du système a refusé l'accès. Déverrouille-le, puis réessaie.",
      launch: "Le jeu n'a pas pu démarrer.",
      mods: "Les mods du mode n'ont pas pu être installés.",
      disk_full: "Il n'y a plus assez de place sur le disque. Libère au moins 2 Go, puis réessaie.",
      antivirus:
        "Ton antivirus a bloqué un fichier du jeu. Autorise le dossier CorvLauncher dans l'antivirus, puis utilise Vérifier les fichiers.",
      invalid_url: "Ce lien n'est pas valide.",
      url_not_allowed: "Le launcher n'ouvre pas ce site.",
      window: "La fenêtre n'a pas pu être ouverte.",
      opener: "Le navigateur n'a pas pu être ouvert.",
      internal: FALLBACK,
    });
  });

  it('cannot be changed by a view', () => {
    expect(Object.isFrozen(GENERAL_ERRORS)).toBe(true);
  });
});

describe('isCommandError', () => {
  it.each([
    [{ code: 'busy', message: 'x' }, true],
    [{ code: 'busy', message: 'x', extra: 1 }, true],
    [{ code: undefined, message: undefined }, true],
    [{ code: 'busy' }, false],
    [{ message: 'x' }, false],
    [null, false],
    ['busy', false],
    [42, false],
    [undefined, false],
  ])('%j gives %s', (value, expected) => {
    expect(isCommandError(value)).toBe(expected);
  });
});

describe('normalizeError', () => {
  it.each([
    ['a command error, unchanged', { code: 'network', message: 'network error: x' }, { code: 'network', message: 'network error: x' }],
    ['a shell refusal string', 'Command plugin:window|show not allowed by ACL', { code: 'internal', message: 'Command plugin:window|show not allowed by ACL' }],
    ['an Error', new TypeError('Load failed'), { code: 'internal', message: 'TypeError: Load failed' }],
    ['a number', 5, { code: 'internal', message: '5' }],
    ['null', null, { code: 'internal', message: 'null' }],
    ['an object without toString', Object.assign(Object.create(null), { a: 1 }), { code: 'internal', message: '{"a":1}' }],
  ])('turns %s into a command error', (_what, value, expected) => {
    expect(normalizeError(value)).toStrictEqual(expected);
  });
});

describe('describeError', () => {
  it.each([
    ['a plain string rejection', 'Command play not found', FALLBACK, 'Command play not found'],
    ['network', { code: 'network', message: 'network error: timeout' }, 'Impossible de joindre les serveurs de téléchargement.', null],
    ['game_crashed', { code: 'game_crashed', message: 'exit code -1' }, "Le jeu s'est fermé tout seul.", 'exit code -1'],
    ['internal', { code: 'internal', message: 'settings lock poisoned' }, FALLBACK, 'settings lock poisoned'],
    ['a code without an entry', { code: 'unknown_account', message: 'unknown account u' }, FALLBACK, 'unknown account u'],
    ['busy', { code: 'busy', message: 'survie is installing' }, GENERAL_ERRORS.busy, null],
    ['a code named like an object member', { code: 'constructor', message: 'm' }, FALLBACK, 'm'],
    ['__proto__ as code', { code: '__proto__', message: 'm' }, FALLBACK, 'm'],
    ['toString as code', { code: 'toString', message: 'm' }, FALLBACK, 'm'],
  ])('describes %s', (_what, error, title, detail) => {
    expect(describeError(error)).toStrictEqual({ title, detail });
  });

  it('gives each catalogued code its own sentence without detail, except game_crashed and internal', () => {
    for (const [code, sentence] of Object.entries(GENERAL_ERRORS)) {
      const { title, detail } = describeError({ code, message: 'english' });
      expect(title).toBe(sentence);
      expect(detail).toBe(code === 'game_crashed' || code === 'internal' ? 'english' : null);
    }
  });
});
