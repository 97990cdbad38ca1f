import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { overlayDepth, pushOverlay, type OverlayFocus } from './overlayStack';

const removals: (() => void)[] = [];
const push = (onEscape: () => void, z?: number, onKey?: (e: KeyboardEvent) => void, focus?: OverlayFocus) => {
  const remove = pushOverlay(onEscape, z, onKey, focus);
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

describe('a modal layer', () => {
  // A window with a control of its own behind an overlay's panel, as the main window has behind
  // its panes.
  function scene() {
    const behind = document.body.appendChild(document.createElement('button'));
    behind.textContent = 'behind';
    const panel = document.body.appendChild(document.createElement('div'));
    panel.tabIndex = -1;
    panel.innerHTML = `
      <button>first</button>
      <button disabled>disabled</button>
      <button hidden>hidden</button>
      <span style="display: none"><button>in a hidden part</button></span>
      <div tabindex="-1">no stop</div>
      <input aria-label="field">
      <input type="radio" name="kind" value="a"><input type="radio" name="kind" value="b" checked>
      <a href="#x">link</a>
      <button tabindex="-1">roving</button>`;
    const named = (text: string) =>
      [...panel.querySelectorAll<HTMLElement>('button, a, input, div')].find(
        (el) => el.textContent === text || el.getAttribute('aria-label') === text || (el as HTMLInputElement).value === text,
      )!;
    onTestFinished(() => {
      behind.remove();
      panel.remove();
    });
    return { behind, panel, named, ref: { current: panel } };
  }
  const tab = (shiftKey = false) => {
    const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(event);
    return event;
  };
  const label = (el: Element | null) =>
    el === null ? null : el.textContent || el.getAttribute('aria-label') || (el as HTMLInputElement).value;

  it('takes the focus into its panel, and Tab and Shift+Tab go round its controls alone', () => {
    const { behind, panel, ref } = scene();
    behind.focus();
    push(() => {}, 40, undefined, { panel: ref });
    expect(document.activeElement).toBe(panel);
    const forward = [1, 2, 3, 4, 5].map(() => (expect(tab().defaultPrevented).toBe(true), label(document.activeElement)));
    expect(forward).toEqual(['first', 'field', 'b', 'link', 'first']);
    const backward = [1, 2, 3].map(() => (tab(true), label(document.activeElement)));
    expect(backward).toEqual(['link', 'b', 'field']);
  });

  it("takes WebKitGTK's Shift+Tab, which it names Unidentified on the Tab key's code, for Shift+Tab", () => {
    const { behind, ref } = scene();
    behind.focus();
    push(() => {}, 40, undefined, { panel: ref });
    const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(label(document.activeElement)).toBe('link');
  });

  it('goes on from a control that is no stop to the stops beside it', () => {
    const { behind, named, ref } = scene();
    behind.focus();
    push(() => {}, 40, undefined, { panel: ref });
    named('no stop').focus();
    tab();
    expect(label(document.activeElement)).toBe('field');
    named('no stop').focus();
    tab(true);
    expect(label(document.activeElement)).toBe('first');
  });

  it('gives the focus it takes from behind back to the panel, to the control that had it last', () => {
    const { behind, named, ref } = scene();
    push(() => {}, 40, undefined, { panel: ref });
    named('field').focus();
    behind.focus();
    expect(label(document.activeElement)).toBe('field');
  });

  it('opens on the control it names first, and gives the focus back to where it was as it closes', () => {
    const { behind, named, ref } = scene();
    behind.focus();
    const remove = push(() => {}, 40, undefined, { panel: ref, initial: { current: named('field') } });
    expect(label(document.activeElement)).toBe('field');
    tab();
    remove();
    expect(document.activeElement).toBe(behind);
  });

  it("gives a text field it goes back to its caret, which the engine's focus would select all around", () => {
    const { ref } = scene();
    const field = document.body.appendChild(document.createElement('input'));
    onTestFinished(() => field.remove());
    field.value = 'Focus plan';
    field.focus();
    field.setSelectionRange(5, 5);
    // As WebKit does for a field a script focuses.
    const focus = HTMLInputElement.prototype.focus;
    vi.spyOn(HTMLInputElement.prototype, 'focus').mockImplementation(function (this: HTMLInputElement, options) {
      focus.call(this, options);
      this.select();
    });
    const remove = push(() => {}, 40, undefined, { panel: ref });
    expect(document.activeElement).toBe(ref.current);
    remove();
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([5, 5]);
  });

  it('over another: the focus goes back into the one below, and from it to where it all began', () => {
    const { behind, named, ref } = scene();
    const card = document.body.appendChild(document.createElement('div'));
    card.innerHTML = '<button>Cancel</button><button>Delete</button>';
    onTestFinished(() => card.remove());
    behind.focus();
    const removePane = push(() => {}, 40, undefined, { panel: ref });
    named('link').focus();
    const removeCard = push(() => {}, 70, undefined, { panel: { current: card } });
    tab();
    expect(label(document.activeElement)).toBe('Cancel');
    tab(true);
    tab(true);
    expect(label(document.activeElement)).toBe('Cancel');
    removeCard();
    expect(label(document.activeElement)).toBe('link');
    removePane();
    expect(document.activeElement).toBe(behind);
  });

  it('that closes under another leaves the focus where it is; the one above then goes back past it', () => {
    const { behind, named, ref } = scene();
    const sheet = document.body.appendChild(document.createElement('div'));
    sheet.tabIndex = -1;
    onTestFinished(() => sheet.remove());
    behind.focus();
    const removePane = push(() => {}, 40, undefined, { panel: ref });
    named('first').focus();
    const removeSheet = push(() => {}, 50, undefined, { panel: { current: sheet } });
    expect(document.activeElement).toBe(sheet);
    // The pane's own toggle key closes it while the sheet is on top.
    removePane();
    ref.current.remove();
    expect(document.activeElement).toBe(sheet);
    // A panel without stops keeps the focus on itself.
    tab();
    expect(document.activeElement).toBe(sheet);
    removeSheet();
    expect(document.activeElement).toBe(behind);
  });

  it('leaves Tab to the engine under a layer that names no panel, and when none is open', () => {
    const { behind, ref } = scene();
    behind.focus();
    const removePane = push(() => {}, 40, undefined, { panel: ref });
    const removePopover = push(() => {}, 45);
    expect(tab().defaultPrevented).toBe(false);
    removePopover();
    removePane();
    expect(tab().defaultPrevented).toBe(false);
  });
});
