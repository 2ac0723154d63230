import { describe, expect, it } from 'vitest';
import { GENERAL_ERRORS, catalogueSentence, describeError, isCommandError, normalizeError } from '../src/bridge';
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
    ['a code without an entry', { code: 'future_code', message: 'something new' }, FALLBACK, 'something new'],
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
