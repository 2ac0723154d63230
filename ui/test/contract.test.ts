import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { GENERATED_PATH, renderContractTypes } from '../scripts/contract-types.mjs';
import { LauncherApi } from '../src/bridge';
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

  it('has every event the backend sends listened to by one method', async () => {
    const shell = installFakeShell();
    const methods = Object.keys(LauncherApi).filter((k) => k.startsWith('on')) as (keyof typeof LauncherApi)[];
    const unlisten = await Promise.all(
      methods.map((m) => (LauncherApi[m] as (handler: () => void) => Promise<() => void>)(() => {})),
    );
    const listened = shell.callsOf('plugin:event|listen').map((c) => (c.args as { event: string }).event);
    unlisten.forEach((u) => u());
    expect(listened).toHaveLength(methods.length);
    expect(listened.sort()).toStrictEqual(loadContract().events.map((e) => e.name).sort());
  });
});
