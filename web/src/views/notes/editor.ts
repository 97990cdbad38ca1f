// The notes panel's editor, without its looks: which note is open, what is typed, and the saves
// that carry every edit to the program.
//
// Every note the editor shows gets a slot (a new note one with no id yet). An edit belongs to the
// slot that was open when it was typed, and the saves of one slot go out one after the other, in
// the order of the edits, each with the id the slot has when it is sent: so a new note's first
// save gives the id that its later saves use, and one "+ New" makes exactly one note. A save that
// fails leaves its edit waiting, to go out with the next keystroke or flush.
import type { Id, Note, NoteSaveArgs, NoteSummary } from '../../api';

export const SAVE_DELAY_MS = 250;

export interface EditorView {
  // The note in the editor; null while it holds a new note not saved yet.
  openId: Id | null;
  title: string;
  body: string;
  // When the open note was last saved, by a timed save here or by another window (ms since the
  // epoch), or null.
  lastSavedMs: number | null;
  // Why the open note's last save failed, while its edit is still waiting; null otherwise.
  saveError: string | null;
}

export interface NoteSavedPayload {
  id?: unknown;
  src?: unknown;
}

export interface EditorDeps {
  noteGet(id: Id): Promise<Note | null>;
  noteSave(args: NoteSaveArgs): Promise<Note>;
  noteDelete(id: Id): Promise<void>;
  lastNoteFor(workspaceId: Id): Promise<string | null>;
  refreshNotes(): Promise<void>;
  // The store's note list, most recently updated first.
  notes(): readonly NoteSummary[];
  activeWorkspaceId(): Id | null;
  // Tells every window that a note was saved ("note:saved").
  broadcastSaved(payload: { id: Id; src: string }): Promise<void>;
  windowLabel(): Promise<string>;
  now(): number;
}

interface Edit {
  title: string;
  body: string;
  workspaceId: Id | null;
}

interface Slot {
  id: Id | null;
  // The saves of this slot, one after the other.
  chain: Promise<void>;
  // Deleted: what is still queued for it is dropped.
  gone: boolean;
  // An edit whose save failed after the editor had moved on; sent again at the next flush.
  unsaved: Edit | null;
}

interface Pending {
  slot: Slot;
  edit: Edit;
  seq: number;
  // The save delay; null once it fired (or for an edit waiting after a failed save).
  timer: ReturnType<typeof setTimeout> | null;
  // Its timed save is on its way.
  sending: boolean;
}

// The waiting edit of a note being deleted, kept aside until the delete has answered.
interface Held {
  pending: Pending;
  // Resolves once the delete has answered (and, when it failed, the edit was put back).
  settled: Promise<void>;
}

type SaveKind = 'timed' | 'flush';

const newSlot = (id: Id | null): Slot => ({ id, chain: Promise.resolve(), gone: false, unsaved: null });

const logWarn = (tag: string, error: unknown) => console.warn(tag, error);

export class NoteEditor {
  private view: EditorView = {
    openId: null,
    title: '',
    body: '',
    lastSavedMs: null,
    saveError: null,
  };
  private readonly listeners = new Set<() => void>();
  private slot: Slot = newSlot(null);
  private readonly slots = new Map<Id, Slot>();
  private readonly orphans = new Set<Slot>();
  private pending: Pending | null = null;
  private readonly held = new Set<Held>();
  private editSeq = 0;
  // Bumped by every change of the note to show: a reply for an older request changes nothing.
  private loadSeq = 0;

  constructor(private readonly deps: EditorDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getView = (): EditorView => this.view;

  hasPendingEdit(): boolean {
    return this.pending !== null;
  }

  private setView(change: Partial<EditorView>): void {
    this.view = { ...this.view, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private slotFor(id: Id): Slot {
    let slot = this.slots.get(id);
    if (!slot || slot.gone) {
      slot = newSlot(id);
      this.slots.set(id, slot);
    }
    return slot;
  }

  // A change of the title or the body: the save goes out SAVE_DELAY_MS after the last one.
  edit(title: string, body: string): void {
    this.setView({ title, body });
    const previous = this.pending;
    if (previous?.timer) clearTimeout(previous.timer);
    const pending: Pending = {
      slot: this.slot,
      edit: { title, body, workspaceId: this.deps.activeWorkspaceId() },
      seq: ++this.editSeq,
      timer: null,
      sending: false,
    };
    pending.timer = setTimeout(() => this.fire(pending), SAVE_DELAY_MS);
    this.pending = pending;
  }

  private fire(pending: Pending): void {
    if (this.pending !== pending) return;
    pending.timer = null;
    pending.sending = true;
    void this.send(pending.slot, pending.edit, pending.seq, 'timed');
  }

  // Queues one save of the slot behind its earlier ones; resolves when it has answered.
  private send(slot: Slot, edit: Edit, seq: number, kind: SaveKind): Promise<void> {
    const run = async () => {
      if (slot.gone) return;
      const args: NoteSaveArgs = { title: edit.title, body: edit.body };
      if (slot.id) args.id = slot.id;
      if (edit.workspaceId) args.workspace_id = edit.workspaceId;
      let note: Note;
      try {
        note = await this.deps.noteSave(args);
      } catch (error) {
        this.failed(slot, edit, seq, kind, error);
        return;
      }
      this.saved(slot, note, seq, kind);
    };
    slot.chain = slot.chain.then(run);
    return slot.chain;
  }

  private saved(slot: Slot, note: Note, seq: number, kind: SaveKind): void {
    if (!slot.id) {
      slot.id = note.id;
      if (!slot.gone) this.slots.set(note.id, slot);
    }
    if (slot.unsaved && seq >= this.editSeq) slot.unsaved = null;
    if (this.pending?.slot === slot && this.pending.seq === seq) this.pending = null;
    const change: Partial<EditorView> = {};
    if (this.slot === slot && !slot.gone) {
      change.openId = slot.id;
      if (!this.pending || this.pending.slot !== slot || !this.pending.sending) change.saveError = null;
    }
    if (kind === 'timed') {
      change.lastSavedMs = this.deps.now();
      this.deps.refreshNotes().catch(() => {});
    }
    if (Object.keys(change).length > 0) this.setView(change);
    const id = note.id;
    void this.deps
      .windowLabel()
      .then((src) => this.deps.broadcastSaved({ id, src }))
      .catch(() => {});
  }

  private failed(slot: Slot, edit: Edit, seq: number, kind: SaveKind, error: unknown): void {
    if (kind === 'timed') logWarn('[NotesPanel] save failed:', error);
    else logWarn('[NotesPanel] flush failed:', error);
    if (slot.gone) return;
    const newer = this.pending && this.pending.slot === slot && this.pending.seq > seq;
    if (newer) return;
    if (this.slot === slot) {
      // Waits for the next keystroke (which sends the whole text again) or flush.
      this.pending = { slot, edit, seq, timer: null, sending: false };
      this.setView({ saveError: String(error) });
    } else {
      slot.unsaved = edit;
      this.orphans.add(slot);
    }
  }

  // Sends any waiting edit at once, also one whose delay already ran out, and the edits of notes
  // left behind whose save failed; resolves when they have all answered.
  flush(): Promise<void> {
    const work: Promise<void>[] = [];
    const pending = this.pending;
    if (pending) {
      if (pending.timer) clearTimeout(pending.timer);
      pending.timer = null;
      if (pending.sending) {
        // Its save is on its way: wait for it, and if it failed, send the edit once more.
        work.push(
          pending.slot.chain.then(() => {
            const again = this.pending;
            if (again && again.slot === pending.slot && !again.sending && again.timer === null) {
              this.pending = null;
              return this.send(again.slot, again.edit, again.seq, 'flush');
            }
            return undefined;
          }),
        );
      } else {
        this.pending = null;
        work.push(this.send(pending.slot, pending.edit, pending.seq, 'flush'));
      }
    }
    // An edit held by a delete on its way: sent once the delete has failed.
    for (const held of this.held) {
      work.push(held.settled.then(() => this.flush().then(() => held.pending.slot.chain)));
    }
    for (const slot of [...this.orphans]) {
      this.orphans.delete(slot);
      const edit = slot.unsaved;
      slot.unsaved = null;
      if (edit && !slot.gone) work.push(this.send(slot, edit, this.editSeq, 'flush'));
    }
    return Promise.all(work).then(() => undefined);
  }

  // Shows a note (or, for null, a blank editor) after sending what was typed into the one before.
  private show(note: Note | null): void {
    void this.flush();
    if (!note) {
      this.clear();
      return;
    }
    this.slot = this.slotFor(note.id);
    this.setView({ openId: note.id, title: note.title ?? '', body: note.body ?? '', saveError: null });
  }

  private clear(): void {
    this.slot = newSlot(null);
    this.setView({ openId: null, title: '', body: '', saveError: null });
  }

  async open(id: Id): Promise<void> {
    const seq = ++this.loadSeq;
    void this.flush();
    let note: Note | null;
    try {
      note = await this.deps.noteGet(id);
    } catch (error) {
      logWarn('[NotesPanel] loadNote failed:', error);
      return;
    }
    if (seq === this.loadSeq) this.show(note);
  }

  // "+ New": what was typed goes to its own note; the editor starts blank.
  newNote(): void {
    ++this.loadSeq;
    void this.flush();
    this.clear();
  }

  // The active workspace became `workspaceId`: its last opened note when that still belongs to it,
  // else its most recently updated note, else a blank editor.
  async loadWorkspace(workspaceId: Id): Promise<void> {
    const seq = ++this.loadSeq;
    void this.flush();
    let lastId: string | null;
    try {
      lastId = await this.deps.lastNoteFor(workspaceId);
    } catch (error) {
      logWarn('[NotesPanel] last note lookup failed:', error);
      return;
    }
    if (seq !== this.loadSeq) return;
    if (lastId) {
      let note: Note | null = null;
      try {
        note = await this.deps.noteGet(lastId);
      } catch (error) {
        logWarn('[NotesPanel] loadNote failed:', error);
      }
      if (seq !== this.loadSeq) return;
      if (note && note.workspace_id === workspaceId) {
        this.show(note);
        return;
      }
    }
    const newest = this.deps.notes().find((n) => n.workspace_id === workspaceId);
    if (newest) await this.open(newest.id);
    else this.show(null);
  }

  // "note:saved" from a window: another window's save of the open note replaces the text and is
  // the last save shown, unless something typed here is still waiting.
  async remoteSaved(payload: NoteSavedPayload | null | undefined): Promise<void> {
    const id = payload?.id;
    if (typeof id !== 'string' || id === '') return;
    const own = await this.deps.windowLabel();
    if (payload?.src === own) return;
    this.deps.refreshNotes().catch(() => {});
    if (id !== this.view.openId || this.pending) return;
    // The note shown was saved just now, if from elsewhere.
    this.setView({ lastSavedMs: this.deps.now() });
    let note: Note | null;
    try {
      note = await this.deps.noteGet(id);
    } catch {
      return;
    }
    if (!note || this.view.openId !== id || this.pending) return;
    const change: Partial<EditorView> = {};
    const title = note.title ?? '';
    if (title !== this.view.title) change.title = title;
    if (note.body !== this.view.body) change.body = note.body ?? '';
    if (Object.keys(change).length > 0) this.setView(change);
  }

  private forget(id: Id): void {
    const slot = this.slots.get(id);
    if (slot) {
      slot.gone = true;
      slot.unsaved = null;
      this.orphans.delete(slot);
      this.slots.delete(id);
    }
    if (this.view.openId === id) {
      if (this.pending?.timer) clearTimeout(this.pending.timer);
      this.pending = null;
    }
  }

  // "note:deleted" from the program.
  remoteDeleted(payload: { id?: unknown } | null | undefined): void {
    const id = payload?.id;
    if (typeof id !== 'string' || id === '') return;
    const wasOpen = this.view.openId === id;
    this.forget(id);
    if (wasOpen) {
      ++this.loadSeq;
      this.clear();
    }
    this.deps.refreshNotes().catch(() => {});
  }

  // Deletes a note (after the user agreed); rejects with the program's error. The open note's
  // waiting edit is held aside, and its saves stay: the delete goes out after the ones on their
  // way, and only once it has succeeded is nothing more saved into the note. A failed delete leaves
  // the note as it was: open, and saved as it is typed, the held edit too (at once when the editor
  // has moved to another note meanwhile). A flush while the delete is on its way waits for it.
  async deleteNote(id: Id): Promise<void> {
    let dropped: Pending | null = null;
    if (this.view.openId === id && this.pending) {
      dropped = this.pending;
      if (dropped.timer) clearTimeout(dropped.timer);
      this.pending = null;
    }
    const slot = this.slots.get(id);
    const deleted = slot ? slot.chain.then(() => this.deps.noteDelete(id)) : this.deps.noteDelete(id);
    if (slot) slot.chain = deleted.catch(() => {});
    let held: Held | null = null;
    if (dropped && !dropped.sending) {
      const edit = dropped;
      const entry: Held = {
        pending: edit,
        settled: deleted.then(
          () => {
            this.held.delete(entry);
          },
          () => {
            this.held.delete(entry);
            this.putBack(edit);
          },
        ),
      };
      held = entry;
      this.held.add(held);
    }
    try {
      await deleted;
    } catch (error) {
      await held?.settled;
      throw error;
    }
    this.forget(id);
    if (this.view.openId === id) {
      ++this.loadSeq;
      this.clear();
    }
    await this.deps.refreshNotes();
  }

  // The edit a failed delete held: waiting again in the editor that still shows its note, else
  // sent now.
  private putBack(edit: Pending): void {
    if (edit.slot.gone) return;
    if (!this.pending && this.slot === edit.slot) {
      const again: Pending = { ...edit, timer: null };
      again.timer = setTimeout(() => this.fire(again), SAVE_DELAY_MS);
      this.pending = again;
    } else if (!(this.pending?.slot === edit.slot && this.pending.seq > edit.seq)) {
      void this.send(edit.slot, edit.edit, edit.seq, 'flush');
    }
  }
}
