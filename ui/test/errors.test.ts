import { describe, expect, it } from 'vitest';
import { BUSY_CAUSES, GENERAL_ERRORS, catalogueSentence, describeError, isCommandError, normalizeError } from '../src/bridge';
import { loadContract } from './support/contract';

const FALLBACK = 'Le launcher a rencontré un problème.';

describe('GENERAL_ERRORS', () => {
  it('has a sentence of its own for every code the backend answers with', () => {
    const { errorCodes } = loadContract();
    expect(errorCodes).toContain('internal');
    for (const code of errorCodes) {
      const sentence = catalogueSentence(GENERAL_ERRORS, code);
      expect(sentence, code).toBeTypeOf('string');
      if (code !== 'internal') expect(sentence, code).not.toBe(FALLBACK);
    }
  });

  it('gives no two codes the same sentence', () => {
    const sentences = Object.values(GENERAL_ERRORS);
    expect(new Set(sentences).size).toBe(sentences.length);
  });

  it('cannot be changed by a view', () => {
    expect(Object.isFrozen(GENERAL_ERRORS)).toBe(true);
  });
});

describe('BUSY_CAUSES', () => {
  // The causes a `busy` answer may carry, as the backend's CommandError lists them.
  const causes = () => {
    const record = loadContract().records.CommandError;
    const field = record.cases ? undefined : record.fields.find((f) => f.key === 'cause');
    return field?.shape.type === 'enum' ? field.shape.tags : [];
  };

  it('has a sentence of its own for every cause the backend gives, none of them a general one', () => {
    const tags = causes();
    expect(tags).toContain('runtimeChanged');
    expect(tags).toContain('versionInUse');
    const general = new Set(Object.values(GENERAL_ERRORS));
    for (const cause of tags) {
      const sentence = catalogueSentence(BUSY_CAUSES, cause);
      expect(sentence, cause).toBeTypeOf('string');
      expect(general.has(sentence ?? ''), cause).toBe(false);
    }
    expect(Object.keys(BUSY_CAUSES).sort()).toStrictEqual([...tags].sort());
  });

  it('gives no two causes the same sentence', () => {
    const sentences = Object.values(BUSY_CAUSES);
    expect(new Set(sentences).size).toBe(sentences.length);
  });

  it('cannot be changed by a view', () => {
    expect(Object.isFrozen(BUSY_CAUSES)).toBe(true);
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
    ['a busy answer with its cause', { code: 'busy', message: 'm', cause: 'versionInUse' }, { code: 'busy', message: 'm', cause: 'versionInUse' }],
    ['a cause that is not text, dropped', { code: 'busy', message: 'm', cause: 5 }, { code: 'busy', message: 'm' }],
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
    ['a code without an entry', { code: 'future_code', message: 'something new' }, FALLBACK, 'something new'],
    ['busy: a job of this launcher', { code: 'busy', message: 'survie is installing' }, GENERAL_ERRORS.busy, null],
    [
      'busy: the runtime changed while the game started',
      { code: 'busy', message: 'the Java runtime java-runtime-delta changed while the game was starting (a build was removed or switched); play again', cause: 'runtimeChanged' },
      'Java a changé pendant le lancement du jeu. Relance la partie.',
      null,
    ],
    [
      'busy: the version in use',
      { code: 'busy', message: 'game version 1.21.1 came into use (a game, or another install reading it) while its re-published form was installed; try again once it is free', cause: 'versionInUse' },
      "Cette version de Minecraft est utilisée par une partie ou par une autre installation. Attends qu'elle se termine ou ferme le jeu, puis réessaie.",
      null,
    ],
    ['busy: a cause this window does not know', { code: 'busy', message: 'm', cause: 'somethingNew' }, GENERAL_ERRORS.busy, null],
    ['a cause on another code', { code: 'network', message: 'm', cause: 'runtimeChanged' }, GENERAL_ERRORS.network, null],
    ['a code named like an object member', { code: 'constructor', message: 'm' }, FALLBACK, 'm'],
    ['__proto__ as code', { code: '__proto__', message: 'm' }, FALLBACK, 'm'],
    ['toString as code', { code: 'toString', message: 'm' }, FALLBACK, 'm'],
  ])('describes %s', (_what, error, title, detail) => {
    expect(describeError(error)).toStrictEqual({ title, detail });
  });

  it.each(Object.entries(BUSY_CAUSES))('gives a busy answer caused by %s its own sentence, without detail', (cause, sentence) => {
    expect(describeError({ code: 'busy', message: 'english', cause })).toStrictEqual({ title: sentence, detail: null });
  });

  it('gives each catalogued code its own sentence without detail, except game_crashed and internal', () => {
    for (const [code, sentence] of Object.entries(GENERAL_ERRORS)) {
      const { title, detail } = describeError({ code, message: 'english' });
      expect(title).toBe(sentence);
      expect(detail).toBe(code === 'game_crashed' || code === 'internal' ? 'english' : null);
    }
  });
});
