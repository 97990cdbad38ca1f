import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Note, NoteSaveArgs } from '../../api';
import { AUTOSAVE_MS, StickySession } from './session';

const note = (title: string, body: string, workspace_id = 'w1'): Note => ({
  id: 'n1',
  workspace_id,
  title,
  body,
  updated_ms: 0,
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A session whose reads and saves are answered by the test, one by one.
function harness() {
  const gets: Deferred<Note | null>[] = [];
  const saves: { args: NoteSaveArgs; reply: Deferred<Note> }[] = [];
  const announced: string[] = [];
  const session = new StickySession('n1', {
    noteGet: () => {
      const d = deferred<Note | null>();
      gets.push(d);
      return d.promise;
    },
    noteSave: (args) => {
      const d = deferred<Note>();
      saves.push({ args, reply: d });
      return d.promise;
    },
    announceSaved: async (id) => {
      announced.push(id);
    },
  });
  return { session, gets, saves, announced };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the sticky note session', () => {
  it('is read-only until the note has loaded, then saves once, 250 ms after the last change', async () => {
    const { session, gets, saves, announced } = harness();
    session.open();
    session.edit('typed too early', '');
    expect(session.getSnapshot().title).toBe('');
    gets[0].resolve(note('Plan', 'body'));
    await settle();
    expect(session.getSnapshot()).toMatchObject({ loaded: true, title: 'Plan', body: 'body' });

    session.edit('Plan', 'b');
    await vi.advanceTimersByTimeAsync(100);
    session.edit('Plan', 'bo');
    await vi.advanceTimersByTimeAsync(100);
    session.edit('Plan', 'bod');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS - 1);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves.map((s) => s.args)).toEqual([{ id: 'n1', title: 'Plan', body: 'bod', workspace_id: 'w1' }]);
    saves[0].reply.resolve(note('Plan', 'bod'));
    await settle();
    expect(announced).toEqual(['n1']);
  });

  it('a failed load shows the error and saves nothing', async () => {
    const { session, gets, saves } = harness();
    session.open();
    gets[0].reject('sqlite: disk I/O error');
    await settle();
    expect(session.getSnapshot()).toMatchObject({ loaded: false, loadError: 'sqlite: disk I/O error' });
    session.edit('x', 'y');
    await session.flush();
    expect(saves).toHaveLength(0);
  });

  it('takes another window\'s save only while nothing typed here waits', async () => {
    const { session, gets, saves } = harness();
    session.open();
    gets[0].resolve(note('A', 'one'));
    await settle();

    session.noteSaved({ id: 'n1', src: 'sticky-n1' }, 'sticky-n1'); // its own save
    session.noteSaved({ id: 'other', src: 'main' }, 'sticky-n1');
    expect(gets).toHaveLength(1);

    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    gets[1].resolve(note('A', 'two'));
    await settle();
    expect(session.getSnapshot().body).toBe('two');

    session.edit('A', 'mine');
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    expect(gets).toHaveLength(2); // ignored while an edit waits
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    // ... and while its save is on the way.
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    expect(gets).toHaveLength(2);
    saves[0].reply.resolve(note('A', 'mine'));
    await settle();
    expect(session.getSnapshot().body).toBe('mine');
  });

  it('drops a reply to a read asked for before an edit or a save made since', async () => {
    const { session, gets, saves } = harness();
    session.open();
    gets[0].resolve(note('A', 'one'));
    await settle();

    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    session.edit('A', 'typed');
    gets[1].resolve(note('A', 'older copy'));
    await settle();
    expect(session.getSnapshot().body).toBe('typed');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(saves.map((s) => s.args.body)).toEqual(['typed']);

    // Two reads in turn: the first one's late reply is older than the second's.
    saves[0].reply.resolve(note('A', 'typed'));
    await settle();
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    gets[3].resolve(note('A', 'newest'));
    await settle();
    gets[2].resolve(note('A', 'stale'));
    await settle();
    expect(session.getSnapshot().body).toBe('newest');
  });

  it('a close waits for the save; a failed one keeps the edit and says it is not saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { session, gets, saves } = harness();
    session.open();
    gets[0].resolve(note('A', ''));
    await settle();
    session.edit('A', 'draft');

    const first = session.flushForClose();
    expect(saves).toHaveLength(1);
    saves[0].reply.reject('invalid: body too large');
    expect(await first).toBe(false);
    expect(console.error).toHaveBeenCalledWith('[StickyNote] flushSave failed:', 'invalid: body too large');
    expect(session.getSnapshot()).toMatchObject({
      body: 'draft',
      unsaved: 'Not saved: invalid: body too large. Close again to retry.',
    });
    expect(session.hasUnsaved()).toBe(true);

    // Another window's copy does not replace the unsaved edit.
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    expect(gets).toHaveLength(1);

    const second = session.flushForClose();
    expect(saves.map((s) => s.args.body)).toEqual(['draft', 'draft']);
    saves[1].reply.resolve(note('A', 'draft'));
    expect(await second).toBe(true);
    expect(session.getSnapshot().unsaved).toBeNull();
  });

  it('a deletion drops the waiting edit; a workspace switch moves the next save', async () => {
    const { session, gets, saves } = harness();
    session.open();
    gets[0].resolve(note('A', '', ''));
    await settle();
    session.workspaceActivated({ id: 'w9' });
    session.edit('A', 'moved');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(saves[0].args.workspace_id).toBe('w9');
    saves[0].reply.resolve(note('A', 'moved', 'w9'));
    await settle();

    session.edit('A', 'lost');
    expect(session.noteDeleted({ id: 'other' })).toBe(false);
    expect(session.noteDeleted({ id: 'n1' })).toBe(true);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS * 4);
    expect(await session.flushForClose()).toBe(true);
    expect(saves).toHaveLength(1);
  });

  it('keeps the workspace activated last, whatever the copies read afterwards name', async () => {
    const { session, gets, saves } = harness();
    session.open();
    session.workspaceActivated({ id: 'w2' });
    // The first read answers after the switch, with the note's old workspace.
    gets[0].resolve(note('A', 'one', 'w1'));
    await settle();
    session.edit('A', 'two');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(saves[0].args.workspace_id).toBe('w2');
    saves[0].reply.resolve(note('A', 'two', 'w2'));
    await settle();

    // The notes panel saved the note before it heard of the next switch.
    session.workspaceActivated({ id: 'w3' });
    session.noteSaved({ id: 'n1', src: 'main' }, 'sticky-n1');
    gets[1].resolve(note('A', 'three', 'w2'));
    await settle();
    expect(session.getSnapshot().body).toBe('three');
    session.edit('A', 'four');
    await vi.advanceTimersByTimeAsync(AUTOSAVE_MS);
    expect(saves[1].args.workspace_id).toBe('w3');
  });

  it('keeps an empty workspace id of the note and sends it', async () => {
    const { session, gets, saves } = harness();
    session.open();
    gets[0].resolve(note('A', '', ''));
    await settle();
    session.edit('B', '');
    void session.flush();
    expect(saves[0].args).toEqual({ id: 'n1', title: 'B', body: '', workspace_id: '' });
  });
});
