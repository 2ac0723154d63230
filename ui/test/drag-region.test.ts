// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../src/bridge';
import { installFakeShell, settle } from './support/fake-shell';

let shell: ReturnType<typeof installFakeShell>;

beforeEach(() => {
  shell = installFakeShell();
  document.body.innerHTML = `
    <header data-drag-region id="bar">
      <span id="title">Corvath</span>
      <button id="close"><svg id="close-icon"></svg></button>
      <div data-no-drag id="menu">menu</div>
    </header>
    <main id="content">contenu</main>`;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

async function mouseDown(id: string, init: MouseEventInit = {}) {
  const e = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail: 1, ...init });
  document.getElementById(id)!.dispatchEvent(e);
  await settle();
  return e;
}

describe('drag regions', () => {
  it.each([
    ['the region itself', 'bar'],
    ['text inside the region', 'title'],
  ])('a press on %s starts moving the window', async (_what, id) => {
    const e = await mouseDown(id);
    expect(shell.calls.map((c) => c.cmd)).toStrictEqual(['plugin:window|start_dragging']);
    expect(e.defaultPrevented).toBe(true);
  });

  it('a double press toggles maximise', async () => {
    await mouseDown('bar', { detail: 2 });
    expect(shell.calls.map((c) => c.cmd)).toStrictEqual(['plugin:window|internal_toggle_maximize']);
  });

  it.each([
    ['a button in the region', 'close', {}],
    ['the icon inside that button', 'close-icon', {}],
    ['an element marked data-no-drag', 'menu', {}],
    ['content outside any region', 'content', {}],
    ['the region, with the right button', 'bar', { button: 2 }],
  ] as [string, string, MouseEventInit][])('a press on %s does nothing', async (_what, id, init) => {
    const e = await mouseDown(id, init);
    expect(shell.calls).toHaveLength(0);
    expect(e.defaultPrevented).toBe(false);
  });
});
