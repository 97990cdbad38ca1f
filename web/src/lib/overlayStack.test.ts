import { afterEach, describe, expect, it, vi } from 'vitest';
import { overlayDepth, pushOverlay } from './overlayStack';

const removals: (() => void)[] = [];
const push = (onEscape: () => void, z?: number, onKey?: (e: KeyboardEvent) => void) => {
  const remove = pushOverlay(onEscape, z, onKey);
  removals.push(remove);
  return remove;
};

afterEach(() => {
  while (removals.length) removals.pop()!();
});

function escape(target: EventTarget = window) {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}

describe('the overlay stack', () => {
  it('hands Escape to the overlay opened last, and to no other listener', () => {
    const calls: string[] = [];
    const other = vi.fn();
    window.addEventListener('keydown', other);
    push(() => calls.push('first'));
    const removeSecond = push(() => calls.push('second'));
    const field = document.body.appendChild(document.createElement('input'));
    const onField = vi.fn();
    field.addEventListener('keydown', onField);

    expect(escape(field).defaultPrevented).toBe(true);
    expect(calls).toEqual(['second']);
    expect(other).not.toHaveBeenCalled();
    expect(onField).not.toHaveBeenCalled();

    removeSecond();
    removeSecond(); // a second removal does nothing
    escape();
    expect(calls).toEqual(['second', 'first']);
    window.removeEventListener('keydown', other);
    field.remove();
  });

  it('puts a higher z-layer on top whenever it opened', () => {
    const calls: string[] = [];
    push(() => calls.push('sheet'), 50);
    push(() => calls.push('pane'), 40);
    escape();
    expect(calls).toEqual(['sheet']);
  });

  it('hands other keys to the top layer alone, the one on top as the key arrives', () => {
    const tour: string[] = [];
    push(() => {}, 50, (e) => tour.push(e.key));
    const removePalette = push(() => {}, 60);
    const field = document.body.appendChild(document.createElement('input'));
    // The palette's Enter runs a row and closes the palette while the key is still on its way.
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') removePalette();
    });
    const press = (key: string) =>
      field.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));

    press('ArrowRight');
    press('Enter');
    expect(tour).toEqual([]);
    press('Enter');
    expect(tour).toEqual(['Enter']);
    field.remove();
  });

  it('leaves Escape and other keys alone when no overlay is open', () => {
    const remove = push(() => {});
    remove();
    expect(overlayDepth()).toBe(0);
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    expect(escape().defaultPrevented).toBe(false);
    expect(seen).toHaveBeenCalledTimes(1);
    push(() => seen('layer'));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(seen).toHaveBeenCalledTimes(2);
    window.removeEventListener('keydown', seen);
  });
});
