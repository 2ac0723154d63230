import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { GENERATED_PATH, renderContractTypes } from '../scripts/contract-types.mjs';
import { LauncherApi, WindowControls } from '../src/bridge';
import { loadContract } from './support/contract';
import { installFakeShell } from './support/fake-shell';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the contract with the backend', () => {
  // The types the front-end is checked with are those of this build's backend.
  it('is the one contract.gen.ts was generated from', () => {
    const generated = readFileSync(GENERATED_PATH, 'utf8');
    expect(generated, 'src/bridge/contract.gen.ts is stale: run `npm run contract` after building corv_contract').toBe(
      renderContractTypes(loadContract()),
    );
  });

  // A change of one case's fields changes the union, so the check above sees it.
  it('writes a tagged record as a union discriminated by its tag', () => {
    const field = (key: string, type: 'string' | 'number', optional = false) => ({ key, shape: { type }, optional });
    const text = renderContractTypes({
      commands: [],
      events: [{ name: 'corv://drawn', payload: { type: 'record', name: 'Drawn' } }],
      shellCommands: [],
      records: {
        Drawn: {
          tag: 'shape',
          cases: [
            { tag: 'dot', fields: [field('id', 'string')] },
            { tag: 'box', fields: [field('id', 'string'), field('width', 'number'), field('label', 'string', true)] },
          ],
        },
      },
      errorCodes: [],
      shellGrants: {},
      contentSecurityPolicy: [],
    });
    expect(text).toContain(
      [
        'export type Drawn =',
        "  | { shape: 'dot'; id: string }",
        "  | { shape: 'box'; id: string; width: number; label?: string };",
      ].join('\n'),
    );
  });

  it('writes a shell command\'s keys, and an event channel as a Channel of its messages', () => {
    const text = renderContractTypes({
      commands: [],
      events: [],
      shellCommands: [
        {
          name: 'plugin:fetch|start',
          args: [
            { key: 'url', shape: { type: 'string' }, optional: false },
            { key: 'onEvent', shape: { type: 'channel', of: { type: 'number' } }, optional: false },
          ],
          answer: { type: 'null' },
        },
      ],
      records: {},
      errorCodes: [],
      shellGrants: {},
      contentSecurityPolicy: [],
    });
    expect(text).toContain("import type { Channel } from './channel';");
    expect(text).toContain("  'plugin:fetch|start': { args: { url: string; onEvent: Channel<number> }; answer: null };");
  });

  it('has every event listened to by one method', async () => {
    const shell = installFakeShell();
    type Listener = (handler: () => void) => Promise<() => void>;
    const methods = Object.keys(LauncherApi).filter((k) => k.startsWith('on')) as (keyof typeof LauncherApi)[];
    const listeners = [...methods.map((m) => LauncherApi[m] as Listener), WindowControls.onResized];
    const unlisten = await Promise.all(listeners.map((listen) => listen(() => {})));
    const listened = shell.callsOf('plugin:event|listen').map((c) => (c.args as { event: string }).event);
    unlisten.forEach((u) => u());
    expect(listened).toHaveLength(listeners.length);
    expect(listened.sort()).toStrictEqual(loadContract().events.map((e) => e.name).sort());
  });
});
