import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { alertDialog, confirmDialog, messageParagraphs } from './dialog';
import { overlayDepth, pushOverlay } from './overlayStack';

const card = () => screen.getByRole('alertdialog');
const button = (name: string) => screen.getByRole('button', { name });
const key = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }),
    );
  });
// The answer once the card has gone.
const settled = async <T,>(answer: Promise<T>): Promise<T> => {
  const value = await act(() => answer);
  expect(screen.queryByRole('alertdialog')).toBeNull();
  return value;
};

// A dialog a test left open is cancelled, so that none outlives its test.
afterEach(async () => {
  while (screen.queryByRole('alertdialog')) {
    key('Escape');
    await act(async () => {});
  }
  document.body.innerHTML = '';
  expect(overlayDepth()).toBe(0);
});

describe('confirmDialog', () => {
  it('names itself by the first paragraph, describes itself by the rest and takes the focus', () => {
    const message = 'Reset Orvix to a clean state?\n\nThis wipes everything.\n\nOrvix will relaunch automatically.';
    void confirmDialog(message, { confirmLabel: 'Reset', danger: true });
    const dialog = screen.getByRole('alertdialog', { name: 'Reset Orvix to a clean state?' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const description = document.getElementById(dialog.getAttribute('aria-describedby')!);
    expect([...description!.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'This wipes everything.',
      'Orvix will relaunch automatically.',
    ]);
    expect(document.activeElement).toBe(button('Reset'));
    expect([...dialog.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Cancel', 'Reset']);
  });

  it.each<[string, () => void, boolean]>([
    ['Enter', () => key('Enter'), true],
    ['Escape', () => key('Escape'), false],
    ['the confirming button', () => fireEvent.click(button('Delete')), true],
    ['the cancelling button', () => fireEvent.click(button('Cancel')), false],
    ['Enter on the cancelling button after Tab', () => (key('Tab'), key('Enter')), false],
    ['Enter after Tab twice (back on the confirming button)', () => (key('Tab'), key('Tab'), key('Enter')), true],
    ['Enter on the cancelling button after Shift+Tab', () => (key('Tab', { shiftKey: true }), key('Enter')), false],
  ])('answers %s', async (_, act, expected) => {
    const answer = confirmDialog('Delete "Plan"? This cannot be undone.', { confirmLabel: 'Delete', danger: true });
    act();
    expect(await settled(answer)).toBe(expected);
  });

  it('is not answered by a held Enter, whose first press may have opened it, only by a fresh press', async () => {
    const answer = confirmDialog('Delete "Plan"? This cannot be undone.', { confirmLabel: 'Delete', danger: true });
    const held = new KeyboardEvent('keydown', { key: 'Enter', repeat: true, bubbles: true, cancelable: true });
    act(() => {
      document.activeElement!.dispatchEvent(held);
    });
    await act(async () => {});
    // Nor pressed by the engine, which activates a focused button on its own for Enter.
    expect(held.defaultPrevented).toBe(true);
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    key('Enter');
    expect(await settled(answer)).toBe(true);
  });

  it('gives the focus back to where it was, and leaves the overlay stack as it found it', async () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const answer = confirmDialog('Sure?');
    expect(document.activeElement).not.toBe(opener);
    expect(overlayDepth()).toBe(1);
    key('Escape');
    await settled(answer);
    expect(document.activeElement).toBe(opener);
    expect(overlayDepth()).toBe(0);
  });

  it('is the topmost overlay: Escape cancels it, not the pane below, and the next one closes the pane', async () => {
    const closePane = vi.fn();
    const removePane = pushOverlay(closePane, 60);
    const answer = confirmDialog('Sure?');
    key('Escape');
    expect(await settled(answer)).toBe(false);
    expect(closePane).not.toHaveBeenCalled();
    key('Escape');
    expect(closePane).toHaveBeenCalledTimes(1);
    removePane();
  });

  it('keeps the window below from the keys while it is open', async () => {
    const below = vi.fn();
    const paneKey = vi.fn();
    window.addEventListener('keydown', below);
    const removePane = pushOverlay(() => {}, 40, paneKey);
    const answer = confirmDialog('Sure?');
    key('k', { ctrlKey: true });
    key('?');
    key('ArrowRight');
    expect(below).not.toHaveBeenCalled();
    expect(paneKey).not.toHaveBeenCalled();
    key('Escape');
    await settled(answer);
    key('k', { ctrlKey: true });
    expect(below).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', below);
    removePane();
  });

  it('does not answer, nor let the focus out, on a press beside the card', async () => {
    const answer = confirmDialog('Sure?');
    const backdrop = card().parentElement!;
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    backdrop.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    key('Escape');
    await settled(answer);
  });

  it('answers the dialog asked last first', async () => {
    const first = confirmDialog('First?');
    const second = confirmDialog('Second?', { confirmLabel: 'Yes' });
    expect(document.activeElement).toBe(button('Yes'));
    key('Escape');
    expect(await act(() => second)).toBe(false);
    expect(screen.getByRole('alertdialog', { name: 'First?' })).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(button('OK')));
    key('Enter');
    expect(await settled(first)).toBe(true);
  });
});

describe('alertDialog', () => {
  it.each<[string, () => void]>([
    ['its button', () => fireEvent.click(button('OK'))],
    ['Enter', () => key('Enter')],
    ['Escape', () => key('Escape')],
  ])('tells the message until dismissed with %s', async (_, dismiss) => {
    const told = alertDialog('Could not delete note: sqlite: database is locked');
    expect(screen.getByRole('alertdialog', { name: 'Could not delete note: sqlite: database is locked' })).toBeTruthy();
    expect([...card().querySelectorAll('button')].map((b) => b.textContent)).toEqual(['OK']);
    dismiss();
    await settled(told);
  });
});

describe('messageParagraphs', () => {
  it.each<[string, string[]]>([
    ['Sure?', ['Sure?']],
    ['One.\n\nTwo.\n\nThree.', ['One.', 'Two.', 'Three.']],
    ['A line\nand the next.\n\nAnother.', ['A line\nand the next.', 'Another.']],
    ['Blank lines with spaces.\n  \nNext.', ['Blank lines with spaces.', 'Next.']],
    ['', ['']],
  ])('%j', (message, paragraphs) => {
    expect(messageParagraphs(message)).toEqual(paragraphs);
  });
});
