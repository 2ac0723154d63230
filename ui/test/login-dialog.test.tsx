// @vitest-environment happy-dom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MotionGlobalConfig } from 'motion/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LoginDialog } from '../src/main/LoginDialog';
import { launcherStore } from '../src/shared/store';
import { installFakeShell, settle } from './support/fake-shell';
import { steve } from './support/fixtures';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
MotionGlobalConfig.skipAnimations = true;

let host: HTMLDivElement;
let root: Root;
let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  launcherStore.getState().setAccounts({ active: steve.uuid, accounts: [steve] });
});

afterEach(async () => {
  act(() => root.unmount());
  document.body.innerHTML = '';
  vi.useRealTimers();
  // The sign-in listener is dropped through the shell once the card has gone.
  await settle();
  vi.unstubAllGlobals();
});

const button = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name)!;

describe('sign-in dialog', () => {
  it('a welcome closed by hand does not close the dialog opened after it when its time is up', async () => {
    const notch = { uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5', username: 'Notch', kind: 'offline' };
    shell.reply('add_offline_account', { status: 200, body: JSON.stringify(notch) });
    shell.reply('get_accounts', { status: 200, body: JSON.stringify({ active: steve.uuid, accounts: [steve, notch] }) });
    const onClose = vi.fn();
    const at = (open: boolean) => act(() => root.render(<LoginDialog open={open} onClose={onClose} />));
    at(true);
    await act(async () => {
      button('Jouer hors ligne').click();
      await settle();
    });
    const field = document.querySelector<HTMLInputElement>('#offline-name')!;
    act(() => {
      // Through the prototype's setter, as typing does, so that React sees the change.
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, 'Notch');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // From here the page's time moves only as the test says: the welcome's 900 ms start within the next 50.
    vi.useFakeTimers();
    await act(async () => {
      button('Continuer').click();
      await vi.advanceTimersByTimeAsync(50);
    });
    expect(document.body.textContent).toContain('Bienvenue, Notch');
    // Closed by hand, then opened again within the welcome's 900 ms.
    at(false);
    at(true);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(onClose).not.toHaveBeenCalled();
    expect(document.body.textContent).toContain('Ajouter un compte');
  });
});
