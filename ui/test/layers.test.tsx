// @vitest-environment happy-dom
import { act, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MotionGlobalConfig } from 'motion/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountAvatar } from '../src/shared/AccountAvatar';
import { AnimatedNumber } from '../src/shared/AnimatedNumber';
import { formatNumber } from '../src/shared/format';
import { ConfirmDialog, Modal } from '../src/shared/Modal';
import { useEscapeLayer } from '../src/shared/layers';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
MotionGlobalConfig.skipAnimations = true;

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  document.body.innerHTML = '';
});

const escape = () => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
const tab = (shift = false) =>
  act(() => void document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true })));

function Menu({ onClose }: { onClose: () => void }) {
  useEscapeLayer(true, onClose);
  return <div data-testid="menu">menu</div>;
}

function DialogWithMenu({ onDialogClose }: { onDialogClose: () => void }) {
  const [menu, setMenu] = useState(true);
  return (
    <>
      <button id="opener">open</button>
      <Modal open onClose={onDialogClose} labelledBy="t">
        <h2 id="t">Dialogue</h2>
        <button id="first">un</button>
        {menu && <Menu onClose={() => setMenu(false)} />}
        <button id="last">deux</button>
      </Modal>
    </>
  );
}

describe('dialog layers', () => {
  it('closes a menu inside a dialog with the first Escape and the dialog with the second', () => {
    const onClose = vi.fn();
    act(() => root.render(<DialogWithMenu onDialogClose={onClose} />));
    expect(document.querySelector('[data-testid=menu]')).not.toBeNull();
    escape();
    expect(document.querySelector('[data-testid=menu]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    escape();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('keeps Tab inside the dialog and gives focus back to the opener on closing', () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button id="opener" onClick={() => setOpen(true)}>open</button>
          <Modal open={open} onClose={() => setOpen(false)}>
            <button id="first">un</button>
            <button id="last">deux</button>
          </Modal>
        </>
      );
    }
    act(() => root.render(<Harness />));
    const opener = document.getElementById('opener')!;
    opener.focus();
    act(() => opener.click());
    expect(document.activeElement?.getAttribute('role')).toBe('dialog');
    document.getElementById('last')!.focus();
    tab();
    expect(document.activeElement?.id).toBe('first');
    tab(true);
    expect(document.activeElement?.id).toBe('last');
    escape();
    expect(document.activeElement).toBe(opener);
  });

  it('a press closes the dialog only when it lands on the veil, not inside the panel', () => {
    const onClose = vi.fn();
    act(() =>
      root.render(
        <Modal open onClose={onClose}>
          <button id="inside">inside</button>
        </Modal>,
      ),
    );
    const press = (el: Element) => act(() => void el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    const panel = document.querySelector('[role=dialog]')!;
    press(document.getElementById('inside')!);
    press(panel);
    expect(onClose).not.toHaveBeenCalled();
    press(panel.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a busy confirmation ignores Escape, the overlay and Annuler', () => {
    const onCancel = vi.fn();
    act(() => root.render(<ConfirmDialog open busy title="Sûr ?" confirmLabel="Oui" onConfirm={() => {}} onCancel={onCancel} />));
    escape();
    const overlay = document.querySelector('[role=dialog]')!.parentElement!;
    act(() => void overlay.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    const buttons = [...document.querySelectorAll('button')];
    expect(buttons.every((b) => b.disabled)).toBe(true);
    expect(onCancel).not.toHaveBeenCalled();
  });
});

describe('confirmation veil', () => {
  it.each([
    ['standing alone', false, 'rgba(8, 4, 8, 0.5)', true],
    ['stacked over another dialog', true, 'rgba(8, 4, 8, 0.28)', false],
  ])('%s', (_what, stacked, background, blurred) => {
    act(() => root.render(<ConfirmDialog open stacked={stacked} title="Sûr ?" confirmLabel="Oui" onConfirm={() => {}} onCancel={() => {}} />));
    const veil = document.querySelector<HTMLElement>('[role=dialog]')!.parentElement!;
    expect(veil.style.background).toBe(background);
    expect(veil.getAttribute('style')?.includes('blur(')).toBe(blurred);
  });
});

describe('animated number', () => {
  it('rolls the digits of a new value in the columns already shown, not in new ones', () => {
    const at = (value: number) => <AnimatedNumber value={value} />;
    act(() => root.render(at(1234)));
    const columns = [...host.querySelectorAll('.flex-col')];
    expect(columns).toHaveLength(4);
    act(() => root.render(at(1237)));
    // A browser marks the finished promise of a cancelled animation as handled (the pulse is cancelled at unmount); happy-dom does not.
    for (const animation of host.querySelector('span')!.getAnimations()) animation.finished.catch(() => undefined);
    expect(columns.every((c) => c.isConnected)).toBe(true);
    expect(host.querySelector('.sr-only')?.textContent).toBe(formatNumber(1237));
  });
});

describe('account avatar', () => {
  it('falls back to the second service, then to the initial, and starts again for another account', () => {
    const steve = { uuid: '5627dd98-e6be-3c21-b8a8-e92344183641', username: 'steve', kind: 'offline' as const };
    act(() => root.render(<AccountAvatar account={steve} />));
    const fail = () => act(() => void host.querySelector('img')!.dispatchEvent(new Event('error')));
    expect(host.querySelector('img')!.getAttribute('src')).toContain('/avatar/steve/64');
    fail();
    expect(host.querySelector('img')!.getAttribute('src')).toContain('/helm/steve/64.png');
    fail();
    expect(host.querySelector('img')).toBeNull();
    expect(host.textContent).toBe('S');
    act(() => root.render(<AccountAvatar account={{ ...steve, uuid: 'x', username: 'alex' }} />));
    expect(host.querySelector('img')!.getAttribute('src')).toContain('/avatar/alex/64');
  });
});
