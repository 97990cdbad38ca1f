import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { Timer } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { useAppStore } from '../../store/app';
import { usePaletteStore } from '../../store/overlays';
import { timer as baseTimer } from '../../test/fakeProgram';
import { CommandPalette } from './CommandPalette';
import { shownText } from '../../test/icons';

let fake: FakeHost;

const timer = (id: string, name: string): Timer => baseTimer(id, { name });

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
  useAppStore.setState({ timers: [timer('a', 'Alpha'), timer('b', 'Beta')], audio: null });
  usePaletteStore.setState({ open: true });
  render(<CommandPalette />);
});

afterEach(() => {
  cleanup();
  useTransport(null);
  useAppStore.setState(useAppStore.getInitialState(), true);
  usePaletteStore.setState(usePaletteStore.getInitialState(), true);
});

const field = () => screen.getByRole('textbox', { name: 'Search actions' });
const options = () => screen.queryAllByRole('option');
const selectedTitle = () => options().find((o) => o.getAttribute('aria-selected') === 'true')?.textContent;
const key = (k: string) => fireEvent.keyDown(field(), { key: k });
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });

describe('CommandPalette', () => {
  it('moves the selection with the arrows (stopping at the ends) and Tab (wrapping)', () => {
    type('alpha');
    expect(options().map(shownText)).toEqual([
      '[stopwatch]Start "Alpha"1m remaining',
      '+New task: "alpha"',
      '[rotate-left]Reset "Alpha"',
    ]);
    expect(selectedTitle()).toContain('Start "Alpha"');
    key('ArrowUp');
    expect(selectedTitle()).toContain('Start "Alpha"');
    key('ArrowDown');
    key('ArrowDown');
    key('ArrowDown');
    expect(selectedTitle()).toContain('Reset "Alpha"');
    key('Tab');
    expect(selectedTitle()).toContain('Start "Alpha"');
    // Typing goes back to the first row.
    key('ArrowDown');
    type('alph');
    expect(selectedTitle()).toContain('Start "Alpha"');
  });

  // WebKitGTK names Shift+Tab "Unidentified", on the Tab key's code.
  it.each([
    ['as the browsers name it', { key: 'Tab', code: 'Tab' }],
    ['as WebKitGTK names it', { key: 'Unidentified', code: 'Tab' }],
  ])('Shift+Tab, %s, goes back a row, wrapping from the first to the last', (_, named) => {
    type('alpha');
    key('Tab');
    expect(selectedTitle()).toContain('New task: "alpha"');
    fireEvent.keyDown(field(), { ...named, shiftKey: true });
    expect(selectedTitle()).toContain('Start "Alpha"');
    fireEvent.keyDown(field(), { ...named, shiftKey: true });
    expect(selectedTitle()).toContain('Reset "Alpha"');
    expect(document.activeElement).toBe(field());
  });

  it('scrolls the selected row into view when the selection moves, not when the rows are rebuilt', () => {
    const scrolled: string[] = [];
    // jsdom lays nothing out and has no scrollIntoView.
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.textContent ?? '');
    };
    onTestFinished(() => {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    });
    key('ArrowDown');
    expect(scrolled).toHaveLength(1);
    // The timer refresh hands the palette new timer records four times a second.
    for (let i = 0; i < 3; i++) {
      act(() => useAppStore.setState({ timers: [timer('a', 'Alpha'), timer('b', 'Beta')] }));
    }
    expect(scrolled).toHaveLength(1);
    key('ArrowDown');
    type('beta');
    expect(scrolled).toHaveLength(3);
    expect(scrolled[2]).toContain('Start "Beta"');
  });

  it('heads each run of a group and counts the rows', () => {
    type('beta');
    // Ranking interleaves the groups, so Timers is headed twice ("habits habit tracker" holds
    // b-e-t-a as a subsequence, far down).
    expect(screen.getAllByText(/^(Timers|Create|System)$/).map((h) => h.textContent)).toEqual([
      'Timers',
      'Create',
      'Timers',
      'System',
    ]);
    expect(screen.getByText('4 actions')).toBeTruthy();
    type('reset "beta"');
    expect(screen.getByText('1 action')).toBeTruthy();
  });

  it('shows when nothing matches, and Enter then does nothing', () => {
    // With a blank at its end the query is not even its own "New task" row.
    type('qqqqqq ');
    expect(screen.getByText('No matches. Press Esc to dismiss.')).toBeTruthy();
    expect(screen.getByText('0 actions')).toBeTruthy();
    key('Enter');
    expect(usePaletteStore.getState().open).toBe(true);
    expect(fake.commands()).toEqual([]);
  });

  it('closes before it runs a row; a failing row is logged and said until the palette opens again', async () => {
    fake.fail('timer_reset', 'not found: b');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    type('reset beta');
    await act(async () => {
      key('Enter');
    });
    expect(usePaletteStore.getState().open).toBe(false);
    expect(fake.commands('timer_reset')[0].args).toEqual({ id: 'b' });
    expect(error).toHaveBeenCalledWith('palette action failed', 'not found: b');
    expect(screen.getByRole('alert').textContent).toContain('Reset "Beta" did not run: not found: b');
    act(() => usePaletteStore.getState().set(true));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('names the failure notice\'s "×" by what it does', async () => {
    fake.fail('timer_reset', 'not found: b');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    type('reset beta');
    await act(async () => {
      key('Enter');
    });
    const dismiss = screen.getByRole('button', { name: 'Dismiss this notice' });
    expect(dismiss.textContent).toBe('×');
    fireEvent.click(dismiss);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('selects the row under the pointer and runs the clicked one', async () => {
    type('beta');
    fireEvent.mouseMove(options()[2]);
    expect(selectedTitle()).toContain('Reset "Beta"');
    fake.answer('timer_start', { value: {} });
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    await act(async () => {
      fireEvent.click(options()[0]);
    });
    expect(fake.commands().map((r) => r.name)).toEqual(['timer_start', 'timer_tick']);
  });

  it('closes on Escape and on a press of the dimmed area', () => {
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(usePaletteStore.getState().open).toBe(false);
    act(() => usePaletteStore.setState({ open: true }));
    const dialog = screen.getByRole('dialog', { name: 'Command palette' });
    fireEvent.mouseDown(dialog);
    expect(usePaletteStore.getState().open).toBe(true);
    fireEvent.mouseDown(dialog.parentElement!);
    expect(usePaletteStore.getState().open).toBe(false);
  });
});
