// @vitest-environment happy-dom
import { beforeAll, describe, expect, it } from 'vitest';
import { hardenWebView, isBlockedKey } from '../src/shared/harden';

beforeAll(() => {
  hardenWebView(document);
});

type Mods = { ctrl?: boolean; shift?: boolean; meta?: boolean };

function press(key: string, mods: Mods = {}, target: EventTarget = document.body) {
  const e = new KeyboardEvent('keydown', {
    key,
    ctrlKey: !!mods.ctrl,
    shiftKey: !!mods.shift,
    metaKey: !!mods.meta,
    bubbles: true,
    cancelable: true,
  });
  let reachedPage = false;
  const listener = () => {
    reachedPage = true;
  };
  target.addEventListener('keydown', listener);
  target.dispatchEvent(e);
  target.removeEventListener('keydown', listener);
  return { prevented: e.defaultPrevented, reachedPage };
}

describe('keys', () => {
  it.each([
    ['F12', {}],
    ['F5', {}],
    ['F3', {}],
    ['F7', {}],
    ['F5', { ctrl: true }],
    ['r', { ctrl: true }],
    ['R', { ctrl: true, shift: true }],
    ['I', { ctrl: true, shift: true }],
    ['j', { ctrl: true, shift: true }],
    ['C', { ctrl: true, shift: true }],
    ['=', { ctrl: true }],
    ['+', { ctrl: true }],
    ['-', { ctrl: true }],
    ['0', { ctrl: true }],
    ['p', { ctrl: true }],
    ['P', { ctrl: true, shift: true }],
    ['f', { meta: true }],
    ['u', { ctrl: true }],
    ['s', { ctrl: true }],
    ['o', { ctrl: true }],
    ['g', { ctrl: true }],
  ] as [string, Mods][])('%s with %j is swallowed before the page sees it', (key, mods) => {
    expect(isBlockedKey({ key, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, metaKey: !!mods.meta })).toBe(true);
    expect(press(key, mods)).toStrictEqual({ prevented: true, reachedPage: false });
  });

  it.each([
    ['c', { ctrl: true }],
    ['v', { ctrl: true }],
    ['x', { ctrl: true }],
    ['a', { ctrl: true }],
    ['z', { ctrl: true }],
    ['V', { ctrl: true, shift: true }],
    ['r', {}],
    ['Escape', {}],
    ['Tab', { shift: true }],
    ['F1', {}],
    ['0', {}],
  ] as [string, Mods][])('%s with %j keeps working', (key, mods) => {
    expect(press(key, mods)).toStrictEqual({ prevented: false, reachedPage: true });
  });
});

function rightClick(target: Element) {
  const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
  target.dispatchEvent(e);
  return e.defaultPrevented;
}

describe('context menu', () => {
  it('opens in text fields and editable elements only', () => {
    document.body.innerHTML = `
      <input id="input"><textarea id="area"></textarea>
      <div contenteditable=""><span id="editable">x</span></div>
      <div contenteditable="false"><span id="not-editable">x</span></div>
      <p id="text">Bonjour</p>`;
    window.getSelection()?.removeAllRanges();
    expect(rightClick(document.getElementById('input')!)).toBe(false);
    expect(rightClick(document.getElementById('area')!)).toBe(false);
    expect(rightClick(document.getElementById('editable')!)).toBe(false);
    expect(rightClick(document.getElementById('not-editable')!)).toBe(true);
    expect(rightClick(document.getElementById('text')!)).toBe(true);
  });

  it('opens elsewhere only while text is selected', () => {
    document.body.innerHTML = '<p id="text">Bonjour le monde</p><p id="blank">   </p>';
    const selection = window.getSelection()!;
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('text')!);
    selection.removeAllRanges();
    selection.addRange(range);
    expect(rightClick(document.getElementById('text')!)).toBe(false);

    range.selectNodeContents(document.getElementById('blank')!);
    selection.removeAllRanges();
    selection.addRange(range);
    expect(rightClick(document.getElementById('text')!)).toBe(true);
    selection.removeAllRanges();
  });
});

describe('zoom, gestures and dropped files', () => {
  it('cancels ctrl+wheel but not a plain wheel', () => {
    const zoom = new WheelEvent('wheel', { ctrlKey: true, bubbles: true, cancelable: true, deltaY: -100 });
    // The test DOM's WheelEvent drops the modifier keys of its init dictionary.
    if (!zoom.ctrlKey) Object.defineProperty(zoom, 'ctrlKey', { value: true });
    document.body.dispatchEvent(zoom);
    expect(zoom.defaultPrevented).toBe(true);
    const scroll = new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 100 });
    document.body.dispatchEvent(scroll);
    expect(scroll.defaultPrevented).toBe(false);
  });

  it.each(['dragover', 'drop', 'gesturestart'])('cancels %s', (type) => {
    const e = new Event(type, { bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
  });
});
