import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note, NoteSummary, Workspace } from '../../api';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useAppStore } from '../../store/app';
import { NotesPanel } from './NotesPanel';
import { snippetParts } from './snippet';
// The panel reads its window's label through the lazily loaded window module. Loaded here once, so
// that a test's last broadcast never waits on loading it and lands in the next test's host.
import '../../host/window';
// Likewise the preview's renderer, which the panel loads when a note is first previewed.
import '../../lib/MarkdownView';
import { answerDialog } from '../../test/dialogs';

let fake: FakeHost;
let stored: Map<string, Note>;

const ws = (id: string): Workspace => ({ id, name: id, color: '#7c9cff', created_ms: 0 });

function summaries(): NoteSummary[] {
  return [...stored.values()]
    .sort((a, b) => b.updated_ms - a.updated_ms)
    .map(({ id, workspace_id, title, updated_ms }) => ({ id, workspace_id, title, updated_ms }));
}

function put(id: string, title: string, body = '', workspace_id = 'ws1', updated_ms = stored.size) {
  stored.set(id, { id, title, body, workspace_id, updated_ms });
}

async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

async function mount(active: string | null = 'ws1') {
  useAppStore.setState({ active: active ? ws(active) : null, notes: summaries(), ready: true });
  render(<NotesPanel />);
  await settle();
}

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  stored = new Map();
  fake = createFakeHost();
  fake.page('main');
  fake.answer('note_get', (args) => stored.get(String(args.id)) ?? null);
  fake.answer('note_list', () => summaries());
  fake.answer('last_note_for_workspace', { value: null });
  let next = 1;
  fake.answer('note_save', (args) => {
    const a = args.args as { id?: string; title: string; body: string; workspace_id?: string };
    const id = a.id ?? `new${next++}`;
    put(id, a.title, a.body, a.workspace_id ?? '', 1_000 + next);
    return stored.get(id);
  });
  fake.answer('note_delete', (args) => {
    stored.delete(String(args.id));
    return null;
  });
  fake.answer('note_search', { value: [] });
  fake.answer('note_semantic_search', { value: [] });
});

afterEach(async () => {
  vi.useRealTimers();
  cleanup();
  // Saves sent while the panel went away answer into this test's host, not the next one's.
  await new Promise((resolve) => setTimeout(resolve, 50));
  useTransport(null);
  vi.restoreAllMocks();
});

const body = () => screen.getByLabelText('Note body') as HTMLTextAreaElement;

describe('the open note', () => {
  it('reloads only when the active workspace id changes', async () => {
    put('a', 'Alpha', 'first');
    put('b', 'Beta', 'second', 'ws2');
    await mount();
    expect(body().value).toBe('first');
    fireEvent.change(body(), { target: { value: 'first, typing' } });
    // A bootstrap brings a new object for the same workspace: nothing reloads.
    act(() => useAppStore.setState({ active: ws('ws1') }));
    await settle();
    expect(fake.commands('last_note_for_workspace')).toHaveLength(1);
    expect(body().value).toBe('first, typing');

    act(() => useAppStore.setState({ active: ws('ws2') }));
    await settle();
    expect(body().value).toBe('second');
    expect(stored.get('a')?.body).toBe('first, typing');
  });

  // For a long note, every write of the whole text costs the engine a pass over it.
  it('leaves what is typed in the field alone, and writes the text of a note opened or saved elsewhere', async () => {
    put('a', 'Alpha', 'first', 'ws1', 2);
    put('b', 'Beta', 'second', 'ws1', 1);
    await mount();
    const field = body();
    expect(field.value).toBe('first');
    const writes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => writes.push(...records));
    observer.observe(field, { childList: true, characterData: true, subtree: true });
    fireEvent.change(field, { target: { value: 'first, typed' } });
    fireEvent.change(field, { target: { value: 'first, typed more' } });
    await settle();
    expect(writes.splice(0)).toEqual([]);
    expect(field.value).toBe('first, typed more');

    fireEvent.click(within(screen.getByRole('navigation', { name: 'All notes' })).getByRole('button', { name: 'Beta' }));
    await settle();
    expect(body()).toBe(field);
    expect(field.value).toBe('second');

    put('b', 'Beta', 'second, from the sticky window');
    act(() => fake.emit('note:saved', { id: 'b', src: 'sticky-b' }));
    await settle();
    expect(field.value).toBe('second, from the sticky window');
    observer.disconnect();
    expect(stored.get('a')?.body).toBe('first, typed more');
  });

  it('saves what is waiting when the host asks before quitting, and tells the other windows', async () => {
    put('a', 'Alpha', '');
    await mount();
    fireEvent.change(body(), { target: { value: 'before quit' } });
    act(() => fake.emit('app:flush', {}));
    await settle();
    expect(fake.commands('note_save').map((r) => r.args)).toEqual([
      { args: { id: 'a', title: 'Alpha', body: 'before quit', workspace_id: 'ws1' } },
    ]);
    expect(fake.ops('app.flushed')).toHaveLength(1);
    expect(fake.ops('event.emit').map((r) => r.args)).toEqual([
      { event: 'note:saved', payload: { id: 'a', src: 'main' } },
    ]);
  });

  it('sends what is waiting at once when the window is hidden', async () => {
    put('a', 'Alpha', '');
    await mount();
    fireEvent.change(body(), { target: { value: 'hide me' } });
    const state = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    act(() => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // Well before the 250 ms pause is over.
    await settle();
    expect(fake.commands('note_save').map((r) => r.args)).toEqual([
      { args: { id: 'a', title: 'Alpha', body: 'hide me', workspace_id: 'ws1' } },
    ]);
    state.mockRestore();
  });

  it('says the note is not saved, with the program\'s error, while a save fails', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    put('a', 'Alpha', '');
    await mount();
    fake.fail('note_save', 'invalid: note body too large: 3000000 bytes');
    fireEvent.change(body(), { target: { value: 'big' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(screen.getByRole('status').textContent).toBe('Not saved: invalid: note body too large: 3000000 bytes');
  });
});

describe('search', () => {
  it('shows a snippet as text with only the search marks bold', async () => {
    put('a', 'Alpha', '');
    fake.answer('note_search', {
      value: [{ id: 'h', workspace_id: 'ws1', title: '', snippet: '…<b onclick="x()">bold</b> <mark>plan</mark> <img src=x onerror=alert(1)>', rank: -1 }],
    });
    fake.answer('note_semantic_search', {
      value: [
        { id: 'h', title: 'Same', workspace_id: 'ws1', score: 0.9 },
        { id: 's', title: 'Close', workspace_id: 'ws1', score: 0.612 },
        { id: 'f', title: 'Far', workspace_id: 'ws1', score: 0.35 },
      ],
    });
    await mount();
    fireEvent.change(screen.getByPlaceholderText('Search notes…'), { target: { value: 'plan' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await settle();
    const results = screen.getByRole('region', { name: 'Search results' });
    const hit = within(results).getByRole('button', { name: /Untitled/ });
    expect(hit.querySelectorAll('img, b, [onclick]')).toHaveLength(0);
    expect([...hit.querySelectorAll('strong')].map((s) => s.textContent)).toEqual(['plan']);
    expect(hit.textContent).toContain('<b onclick="x()">bold</b>');
    expect(within(results).getByText('Similar by meaning')).toBeTruthy();
    expect(within(results).getByRole('button', { name: /^Close\s*similarity 61%$/ })).toBeTruthy();
    expect(within(results).queryByText('Far')).toBeNull();
    expect(within(results).queryByText('Same')).toBeNull();
  });

  it.each([
    ['plain', [{ text: 'plain', marked: false }]],
    ['a <mark>b</mark> c', [{ text: 'a ', marked: false }, { text: 'b', marked: true }, { text: ' c', marked: false }]],
    ['stray </mark> and <mark>open', [{ text: 'stray </mark> and ', marked: false }, { text: 'open', marked: true }]],
  ])('splits %j', (text, parts) => {
    expect(snippetParts(text)).toEqual(parts);
  });

  it('drops the reply to an older query and empties the results when the box is cleared', async () => {
    let answerOld!: (v: unknown) => void;
    fake.answer('note_search', (args) =>
      args.query === 'old'
        ? new Promise((resolve) => (answerOld = resolve))
        : [{ id: 'n', workspace_id: 'ws1', title: 'New hit', snippet: 'x', rank: -1 }],
    );
    await mount();
    const box = screen.getByPlaceholderText('Search notes…');
    fireEvent.change(box, { target: { value: 'old' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    fireEvent.change(box, { target: { value: 'new' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await settle();
    answerOld([{ id: 'o', workspace_id: 'ws1', title: 'Old hit', snippet: 'x', rank: -1 }]);
    await settle();
    expect(screen.getByText('New hit')).toBeTruthy();
    expect(screen.queryByText('Old hit')).toBeNull();
    fireEvent.change(box, { target: { value: '  ' } });
    expect(screen.queryByText('New hit')).toBeNull();
    expect(screen.getByLabelText('Note body')).toBeTruthy();
  });
});

describe('search while the model server is slow', () => {
  it('shows the keyword hits at once and the similar notes when they come, for the current query only', async () => {
    const meaning = new Map<string, (v: unknown) => void>();
    fake.answer('note_search', (args) => [
      { id: `k-${String(args.query)}`, workspace_id: 'ws1', title: `Word ${String(args.query)}`, snippet: 'x', rank: -1 },
    ]);
    fake.answer('note_semantic_search', (args) => {
      const query = (args.args as { query: string }).query;
      return new Promise((resolve) => meaning.set(query, resolve));
    });
    await mount();
    const box = screen.getByPlaceholderText('Search notes…');
    fireEvent.change(box, { target: { value: 'old' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await settle();
    expect(screen.getByText('Word old')).toBeTruthy();
    expect(screen.queryByText('Similar by meaning')).toBeNull();

    fireEvent.change(box, { target: { value: 'new' } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await settle();
    expect(screen.getByText('Word new')).toBeTruthy();
    // The older query's answer comes late and is dropped; the current one's joins the list.
    meaning.get('old')!([{ id: 'o', title: 'Stale', workspace_id: 'ws1', score: 0.9 }]);
    await settle();
    expect(screen.queryByText('Stale')).toBeNull();
    meaning.get('new')!([
      { id: 'k-new', title: 'Word new', workspace_id: 'ws1', score: 0.9 },
      { id: 's', title: 'Close', workspace_id: 'ws1', score: 0.8 },
    ]);
    await settle();
    const results = screen.getByRole('region', { name: 'Search results' });
    expect(within(results).getByText('Similar by meaning')).toBeTruthy();
    expect(within(results).getByRole('button', { name: /^Close\s*similarity 80%$/ })).toBeTruthy();
    expect(within(results).getAllByText('Word new')).toHaveLength(1);
  });
});

describe('the note list', () => {
  it('shows eight notes of the workspace and counts them all', async () => {
    for (let i = 0; i < 11; i++) put(`n${i}`, `Note ${i}`);
    put('x', 'Other workspace', '', 'ws2');
    await mount();
    const list = screen.getByRole('navigation', { name: 'All notes' });
    expect(within(list).getByText('11')).toBeTruthy();
    expect(within(list).getAllByRole('button', { name: /^Note \d+$/ })).toHaveLength(8);
    expect(within(list).queryByText('Other workspace')).toBeNull();
  });

  it('deletes after asking, and alerts when the program refuses', async () => {
    put('a', '  ', 'x');
    put('b', 'Beta', 'y');
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Delete note Beta' }));
    expect(await answerDialog('Cancel')).toBe('Delete "Beta"? This cannot be undone.');
    await settle();
    expect(fake.commands('note_delete')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Delete note Beta' }));
    expect(await answerDialog('Delete')).toBe('Delete "Beta"? This cannot be undone.');
    await settle();
    expect(fake.commands('note_delete').map((r) => r.args)).toEqual([{ id: 'b' }]);
    expect(body().value).toBe('');

    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('note_delete', 'sqlite: database is locked');
    fireEvent.click(screen.getByRole('button', { name: /^Delete note\s*$/ }));
    expect(await answerDialog('Delete')).toBe('Delete "this note"? This cannot be undone.');
    expect(await answerDialog('OK')).toBe('Could not delete note: sqlite: database is locked');
  });
});

describe('the preview', () => {
  it('renders the note harmlessly and opens only web links, outside the window', async () => {
    put('a', 'Alpha', '# Head\n\n<script>window.__hit=1</script>\n\n[web](https://example.org) [here](/index.html?widget=tasks)');
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'View' }));
    const preview = screen.getByTestId('note-preview');
    expect(preview.classList.contains('prose-orvix')).toBe(true);
    // The renderer is loaded when a note is first previewed.
    await waitFor(() => expect(preview.querySelector('h1')?.textContent).toBe('Head'));
    expect(preview.querySelector('script')).toBeNull();
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const web = screen.getByRole('link', { name: 'web' });
    // An address inside the program is no link any more.
    const local = screen.getByText('here');
    expect(local.hasAttribute('href')).toBe(false);
    expect(fireEvent.click(local)).toBe(false);
    expect(fireEvent.click(web)).toBe(false);
    expect(open.mock.calls).toEqual([['https://example.org/', '_blank', 'noopener,noreferrer']]);
    fireEvent.doubleClick(preview);
    expect(body().value).toContain('# Head');
  });
});
