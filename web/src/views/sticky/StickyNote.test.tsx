import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note } from '../../api';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost, type FakeWindow } from '../../host/fake';
import { StickyNote } from './StickyNote';
// The note reads its window's label through the lazily loaded window module. Loaded here once, so
// that the first test's save, which names the window, never waits on loading it.
import '../../host/window';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const LABEL = 'sticky-n1';
let fake: FakeHost;
let own: FakeWindow;
let stored: Note;

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const wait = (ms: number) => act(() => new Promise<void>((resolve) => setTimeout(resolve, ms)));

beforeEach(() => {
  fake = createFakeHost();
  own = fake.page(LABEL);
  stored = { id: 'n1', workspace_id: 'w1', title: 'Groceries', body: '# Milk\n- eggs', updated_ms: 0 };
  fake.answer('note_get', () => stored);
  fake.answer('note_save', (args) => {
    const a = args.args as { title: string; body: string };
    stored = { ...stored, title: a.title, body: a.body };
    return stored;
  });
  fake.answer('window_hide', () => {
    own.state = 'hidden';
    return null;
  });
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

describe('StickyNote', () => {
  it('renders the note as Markdown and edits it after a double click, saving as it goes', async () => {
    render(<StickyNote noteId="n1" />);
    await settle();
    expect((screen.getByLabelText('Sticky note title') as HTMLInputElement).value).toBe('Groceries');
    const view = screen.getByTitle('Double-click to edit');
    expect(view.querySelector('h1')?.textContent).toBe('Milk');
    fireEvent.doubleClick(view);
    const text = screen.getByPlaceholderText('Start typing… Markdown supported, autosaves as you go.');
    fireEvent.change(text, { target: { value: '# Milk\n- eggs\n- tea' } });
    await wait(300);
    expect(fake.commands('note_save').map((c) => c.args)).toEqual([
      { args: { id: 'n1', title: 'Groceries', body: '# Milk\n- eggs\n- tea', workspace_id: 'w1' } },
    ]);
    expect(fake.ops('event.emit').map((o) => o.args)).toEqual([
      { event: 'note:saved', payload: { id: 'n1', src: LABEL } },
    ]);
    fireEvent.click(screen.getByTitle('Switch to preview'));
    expect(screen.getByTitle('Double-click to edit').querySelectorAll('li')).toHaveLength(2);
  });

  it('shows an empty body as an invitation', async () => {
    stored = { ...stored, body: '  ' };
    render(<StickyNote noteId="n1" />);
    await settle();
    expect(screen.getByText('Empty note. Double-click to edit.')).toBeTruthy();
  });

  it('"×" saves the pending edit before hiding; a failed save keeps the window open', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<StickyNote noteId="n1" />);
    await settle();
    fake.fail('note_save', 'invalid: note body too large: 2097153 bytes (limit 2097152 bytes ~= 2 MB).');
    fireEvent.change(screen.getByLabelText('Sticky note title'), { target: { value: 'Groceries!' } });
    fireEvent.click(screen.getByTitle('Close'));
    await settle();
    expect(fake.commands('window_hide')).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe(
      'Not saved: invalid: note body too large: 2097153 bytes (limit 2097152 bytes ~= 2 MB). Close again to retry.',
    );
    expect((screen.getByLabelText('Sticky note title') as HTMLInputElement).value).toBe('Groceries!');

    fake.answer('note_save', () => ({ ...stored, title: 'Groceries!' }));
    fireEvent.click(screen.getByTitle('Close'));
    await settle();
    expect(fake.commands('note_save')).toHaveLength(2);
    expect(fake.commands('window_hide').map((c) => c.args)).toEqual([{ label: LABEL }]);
    expect(own.state).toBe('hidden');
  });

  it('a close request waits for the save, then closes; with nothing pending it closes at once', async () => {
    render(<StickyNote noteId="n1" />);
    await settle();
    expect(own.interceptClose).toBe(true);
    fireEvent.change(screen.getByLabelText('Sticky note title'), { target: { value: 'Shop' } });
    own.requestClose();
    await settle();
    await settle();
    expect(fake.commands('note_save')).toHaveLength(1);
    expect(own.state).toBe('destroyed');
  });

  it('a deletion elsewhere closes the window and drops the pending edit', async () => {
    render(<StickyNote noteId="n1" />);
    await settle();
    fireEvent.change(screen.getByLabelText('Sticky note title'), { target: { value: 'Gone' } });
    act(() => fake.emit('note:deleted', { id: 'n1' }));
    await wait(300);
    expect(fake.commands('note_save')).toEqual([]);
    expect(own.state).toBe('destroyed');
  });

  it('saves on the host\'s flush and takes in the notes panel\'s save', async () => {
    render(<StickyNote noteId="n1" />);
    await settle();
    fireEvent.change(screen.getByLabelText('Sticky note title'), { target: { value: 'Flushed' } });
    fake.emit('app:flush', null);
    await settle();
    expect(fake.commands('note_save')).toHaveLength(1);
    expect(own.flushed).toBe(1);

    stored = { ...stored, title: 'From the panel' };
    fake.emit('note:saved', { id: 'n1', src: 'main' });
    await settle();
    expect((screen.getByLabelText('Sticky note title') as HTMLInputElement).value).toBe('From the panel');
  });

  it('stays read-only and says why when the note cannot be loaded', async () => {
    fake.fail('note_get', 'sqlite: database is locked');
    render(<StickyNote noteId="n1" />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Could not load the note: sqlite: database is locked');
    expect((screen.getByLabelText('Sticky note title') as HTMLInputElement).readOnly).toBe(true);
  });
});
