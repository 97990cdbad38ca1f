import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note, NoteSaveArgs, NoteSummary } from '../../api';
import { NoteEditor, SAVE_DELAY_MS, type EditorDeps } from './editor';

// A program that answers note_save at once, or holds the replies back until told.
interface Held {
  args: NoteSaveArgs;
  settle(): Promise<void>;
  fail(error: string): Promise<void>;
}

function setup(options: { hold?: boolean; notes?: NoteSummary[]; active?: string | null } = {}) {
  const stored = new Map<string, Note>();
  let next = 1;
  const saves: NoteSaveArgs[] = [];
  const held: Held[] = [];
  const failures: string[] = [];
  const broadcasts: { id: string; src: string }[] = [];
  let active: string | null = options.active === undefined ? 'ws1' : options.active;

  const write = (args: NoteSaveArgs): Note => {
    const id = args.id ?? `n${next++}`;
    const note: Note = {
      id,
      workspace_id: args.workspace_id ?? '',
      title: args.title,
      body: args.body,
      updated_ms: 0,
    };
    stored.set(id, note);
    return note;
  };

  const deps: EditorDeps = {
    noteGet: vi.fn(async (id: string) => stored.get(id) ?? null),
    noteSave: vi.fn((args: NoteSaveArgs) => {
      saves.push(args);
      const failure = failures.shift();
      if (failure) return Promise.reject(failure);
      if (!options.hold) return Promise.resolve(write(args));
      return new Promise<Note>((resolve, reject) => {
        held.push({
          args,
          settle: async () => {
            resolve(write(args));
            await flushMicrotasks();
          },
          fail: async (error) => {
            reject(error);
            await flushMicrotasks();
          },
        });
      });
    }),
    noteDelete: vi.fn(async (id: string) => {
      stored.delete(id);
    }),
    lastNoteFor: vi.fn(async () => null as string | null),
    refreshNotes: vi.fn(async () => {}),
    notes: () => options.notes ?? [],
    activeWorkspaceId: () => active,
    broadcastSaved: vi.fn(async (payload: { id: string; src: string }) => {
      broadcasts.push(payload);
    }),
    windowLabel: async () => 'main',
    now: () => 1_000,
  };
  const editor = new NoteEditor(deps);
  return {
    editor,
    deps,
    stored,
    saves,
    held,
    failures,
    broadcasts,
    setActive: (id: string | null) => (active = id),
    put: (note: Partial<Note> & { id: string }) =>
      stored.set(note.id, { workspace_id: 'ws1', title: '', body: '', updated_ms: 0, ...note }),
  };
}

async function flushMicrotasks() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

async function pause(ms = SAVE_DELAY_MS) {
  await vi.advanceTimersByTimeAsync(ms);
  await flushMicrotasks();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('timed saves', () => {
  it('sends one save 250 ms after the last keystroke, then tells the other windows', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'h');
    await pause(200);
    t.editor.edit('A', 'he');
    await pause(200);
    t.editor.edit('A', 'hey');
    await pause(SAVE_DELAY_MS - 1);
    expect(t.saves).toEqual([]);
    await pause(1);
    expect(t.saves).toEqual([{ id: 'a', title: 'A', body: 'hey', workspace_id: 'ws1' }]);
    expect(t.broadcasts).toEqual([{ id: 'a', src: 'main' }]);
    expect(t.deps.refreshNotes).toHaveBeenCalledTimes(1);
    expect(t.editor.getView()).toMatchObject({ openId: 'a', lastSavedMs: 1_000, saveError: null });
    expect(t.editor.hasPendingEdit()).toBe(false);
  });

  it('keeps a failed edit waiting, says why, and sends it again at the next keystroke or flush', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.failures.push('invalid: note body too large');
    t.editor.edit('A', 'one');
    await pause();
    expect(t.editor.getView()).toMatchObject({ saveError: 'invalid: note body too large', lastSavedMs: null });
    expect(t.editor.hasPendingEdit()).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[NotesPanel] save failed:', 'invalid: note body too large');

    // A flush sends it again even though its delay ran out long ago.
    t.failures.push('sqlite: disk I/O error');
    await pause(5_000);
    await t.editor.flush();
    expect(t.saves.map((s) => s.body)).toEqual(['one', 'one']);
    expect(t.editor.getView().saveError).toBe('sqlite: disk I/O error');

    t.editor.edit('A', 'one two');
    await pause();
    expect(t.saves.map((s) => s.body)).toEqual(['one', 'one', 'one two']);
    expect(t.stored.get('a')?.body).toBe('one two');
    expect(t.editor.getView()).toMatchObject({ saveError: null, lastSavedMs: 1_000 });
    expect(t.editor.hasPendingEdit()).toBe(false);
  });

  it('gives a new note exactly one id however fast the saves come', async () => {
    const t = setup({ hold: true });
    t.editor.newNote();
    t.editor.edit('', 'a');
    await pause();
    t.editor.edit('', 'ab');
    await pause();
    void t.editor.flush();
    t.editor.edit('', 'abc');
    // Only the first save went out; the later ones wait for its id.
    expect(t.held.map((h) => h.args)).toEqual([{ title: '', body: 'a', workspace_id: 'ws1' }]);
    await t.held[0].settle();
    expect(t.editor.getView().openId).toBe('n1');
    expect(t.held.map((h) => h.args.id)).toEqual([undefined, 'n1']);
    await t.held[1].settle();
    await pause();
    expect(t.held.map((h) => [h.args.id, h.args.body])).toEqual([
      [undefined, 'a'],
      ['n1', 'ab'],
      ['n1', 'abc'],
    ]);
    await t.held[2].settle();
    expect([...t.stored.keys()]).toEqual(['n1']);
  });
});

describe('flushes', () => {
  it('sends an edit typed less than 250 ms ago into its own note when another note opens', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    t.put({ id: 'b', title: 'B', body: 'bee' });
    await t.editor.open('a');
    t.editor.edit('A', 'typed into a');
    await t.editor.open('b');
    expect(t.saves).toEqual([{ id: 'a', title: 'A', body: 'typed into a', workspace_id: 'ws1' }]);
    expect(t.editor.getView()).toMatchObject({ openId: 'b', title: 'B', body: 'bee' });
    t.editor.edit('B', 'bee!');
    await pause();
    expect(t.saves.map((s) => [s.id, s.body])).toEqual([
      ['a', 'typed into a'],
      ['b', 'bee!'],
    ]);
    expect(t.stored.get('a')?.body).toBe('typed into a');
  });

  it('keeps a keystroke made while the next note loads in the note it was typed into', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    t.put({ id: 'b', title: 'B', body: 'bee' });
    await t.editor.open('a');
    let answer!: (note: Note | null) => void;
    vi.mocked(t.deps.noteGet).mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const opening = t.editor.open('b');
    // The editor still shows note a until note b arrives; this lands in a.
    t.editor.edit('A', 'late key');
    answer(t.stored.get('b') ?? null);
    await opening;
    await pause();
    expect(t.saves.map((s) => [s.id, s.body])).toEqual([['a', 'late key']]);
    expect(t.stored.get('b')?.body).toBe('bee');
    expect(t.editor.getView()).toMatchObject({ openId: 'b', body: 'bee' });
  });

  it('"+ New" saves the last keystroke into the previous note and starts a blank one', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'x');
    t.editor.newNote();
    expect(t.editor.getView()).toMatchObject({ openId: null, title: '', body: '' });
    t.editor.edit('Fresh', 'y');
    await pause();
    expect(t.saves.map((s) => [s.id, s.title, s.body])).toEqual([
      ['a', 'A', 'x'],
      [undefined, 'Fresh', 'y'],
    ]);
  });

  it('broadcasts a flushed save, and waits for one already on its way, sending it again if it failed', async () => {
    const t = setup({ hold: true });
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'x');
    await pause();
    expect(t.held).toHaveLength(1);
    let flushed = false;
    const flush = t.editor.flush().then(() => (flushed = true));
    await flushMicrotasks();
    expect(t.held).toHaveLength(1);
    await t.held[0].fail('sqlite: busy');
    expect(t.held.map((h) => h.args.body)).toEqual(['x', 'x']);
    expect(flushed).toBe(false);
    await t.held[1].settle();
    await flush;
    expect(t.broadcasts).toEqual([{ id: 'a', src: 'main' }]);
    expect(t.editor.getView().saveError).toBeNull();
    expect(t.editor.hasPendingEdit()).toBe(false);
  });

  it('sends the failed edit of a note left behind at the next flush', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    t.put({ id: 'b', title: 'B', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'keep me');
    t.failures.push('sqlite: busy');
    await t.editor.open('b');
    await flushMicrotasks();
    expect(t.stored.get('a')?.body).toBe('');
    await t.editor.flush();
    expect(t.stored.get('a')?.body).toBe('keep me');
  });
});

describe('the note to show', () => {
  const summaries: NoteSummary[] = [
    { id: 'other', workspace_id: 'ws2', title: 'Elsewhere', updated_ms: 3 },
    { id: 'newest', workspace_id: 'ws1', title: 'Newest', updated_ms: 2 },
    { id: 'older', workspace_id: 'ws1', title: 'Older', updated_ms: 1 },
  ];

  it.each([
    ['the last note when it still belongs to the workspace', 'older', 'older'],
    ['the newest note when the last one moved to another workspace', 'other', 'newest'],
    ['the newest note when the last one was deleted', '', 'newest'],
    ['the newest note when there is no last note', null, 'newest'],
  ])('opens %s', async (_, last, shown) => {
    const t = setup({ notes: summaries });
    t.put({ id: 'other', workspace_id: 'ws2', title: 'Elsewhere' });
    t.put({ id: 'newest', title: 'Newest' });
    t.put({ id: 'older', title: 'Older' });
    vi.mocked(t.deps.lastNoteFor).mockResolvedValue(last);
    await t.editor.loadWorkspace('ws1');
    expect(t.editor.getView().openId).toBe(shown);
  });

  it('shows a blank editor for a workspace without notes, and ignores a reply for a workspace left', async () => {
    const t = setup({ notes: summaries });
    t.put({ id: 'other', workspace_id: 'ws2', title: 'Elsewhere' });
    let answer!: (id: string | null) => void;
    vi.mocked(t.deps.lastNoteFor).mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const first = t.editor.loadWorkspace('ws2');
    await t.editor.loadWorkspace('ws3');
    answer('other');
    await first;
    expect(t.editor.getView()).toMatchObject({ openId: null, title: '', body: '' });
  });
});

describe('changes from other windows', () => {
  it('takes another window\'s save of the open note, and its time, only while nothing typed here waits', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: 'old' });
    await t.editor.open('a');
    t.put({ id: 'a', title: 'A', body: 'from sticky' });
    await t.editor.remoteSaved({ id: 'a', src: 'main' });
    await t.editor.remoteSaved({ id: 'b', src: 'sticky-b' });
    expect(t.editor.getView()).toMatchObject({ body: 'old', lastSavedMs: null });
    await t.editor.remoteSaved({ id: 'a', src: 'sticky-a' });
    expect(t.editor.getView()).toMatchObject({ body: 'from sticky', lastSavedMs: 1_000 });

    t.editor.edit('A', 'mine');
    t.put({ id: 'a', title: 'A', body: 'sticky again' });
    await t.editor.remoteSaved({ id: 'a', src: 'sticky-a' });
    expect(t.editor.getView().body).toBe('mine');
    await t.editor.remoteSaved({ src: 'sticky-a' });
    // Each save from elsewhere refreshed the list (the one of note b too); the one without an id did not.
    expect(t.deps.refreshNotes).toHaveBeenCalledTimes(3);
  });

  it('drops the waiting edit of a note deleted elsewhere and clears the editor', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'doomed');
    t.editor.remoteDeleted({ id: 'a' });
    await pause();
    await t.editor.flush();
    expect(t.saves).toEqual([]);
    expect(t.editor.getView()).toMatchObject({ openId: null, title: '', body: '' });
    t.editor.remoteDeleted({ id: 'zzz' });
    expect(t.deps.refreshNotes).toHaveBeenCalledTimes(2);
  });

  it('deletes after the saves on their way, and saves nothing more into the deleted note', async () => {
    const t = setup({ hold: true });
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'sent');
    await pause();
    const deleting = t.editor.deleteNote('a');
    await flushMicrotasks();
    expect(t.deps.noteDelete).not.toHaveBeenCalled();
    await t.held[0].settle();
    await deleting;
    expect(t.deps.noteDelete).toHaveBeenCalledWith('a');
    expect(t.editor.getView()).toMatchObject({ openId: null, title: '', body: '' });
    await pause();
    await t.editor.flush();
    expect(t.saves.map((s) => s.body)).toEqual(['sent']);
  });

  // The edit typed just before a delete waits aside until the delete answers.
  it.each([
    ['a flush waits for the delete, then sends the edit when it failed', 'fail', true, ['typed']],
    ['a flush waits for the delete, and sends nothing when it went through', 'succeed', true, []],
    ['the edit is saved into its note when the delete failed after another note opened', 'fail', false, ['typed']],
  ] as const)('%s', async (_, outcome, flushDuring, sent) => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    t.put({ id: 'b', title: 'B', body: 'other' });
    await t.editor.open('a');
    t.editor.edit('A', 'typed');
    let answer!: { resolve(): void; reject(e: string): void };
    vi.mocked(t.deps.noteDelete).mockImplementationOnce(
      () => new Promise<void>((resolve, reject) => (answer = { resolve, reject })),
    );
    const deleting = t.editor.deleteNote('a').catch((e: unknown) => e);
    await flushMicrotasks();
    let flushed = false;
    if (flushDuring) {
      void t.editor.flush().then(() => (flushed = true));
    } else {
      await t.editor.open('b');
    }
    await flushMicrotasks();
    expect(flushed).toBe(false);
    if (outcome === 'fail') answer.reject('sqlite: database is locked');
    else answer.resolve();
    await deleting;
    await flushMicrotasks();
    if (flushDuring) expect(flushed).toBe(true);
    expect(t.saves.map((s) => s.body)).toEqual(sent);
    expect(t.saves.every((s) => s.id === 'a')).toBe(true);
  });

  it('keeps a note whose delete failed open, and saves it as before, the dropped edit too', async () => {
    const t = setup();
    t.put({ id: 'a', title: 'A', body: '' });
    await t.editor.open('a');
    t.editor.edit('A', 'typed');
    vi.mocked(t.deps.noteDelete).mockRejectedValueOnce('sqlite: database is locked');
    await expect(t.editor.deleteNote('a')).rejects.toBe('sqlite: database is locked');
    expect(t.editor.getView()).toMatchObject({ openId: 'a', title: 'A', body: 'typed' });
    await pause();
    expect(t.saves).toEqual([{ id: 'a', title: 'A', body: 'typed', workspace_id: 'ws1' }]);

    t.editor.edit('A', 'more');
    await pause();
    t.editor.edit('A', 'flushed');
    await t.editor.flush();
    expect(t.saves.slice(1).map((s) => [s.id, s.body])).toEqual([
      ['a', 'more'],
      ['a', 'flushed'],
    ]);
    t.put({ id: 'a', title: 'A', body: 'from sticky' });
    await t.editor.remoteSaved({ id: 'a', src: 'sticky-a' });
    expect(t.editor.getView().body).toBe('from sticky');

    await t.editor.deleteNote('a');
    expect(t.stored.has('a')).toBe(false);
    expect(t.editor.getView()).toMatchObject({ openId: null, body: '' });
  });
});
