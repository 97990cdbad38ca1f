// The sticky note's text and its saving, apart from the view: the note is loaded once, every edit
// is saved 250 ms after the last keystroke, and copies saved by other windows are taken in only
// while nothing typed here is waiting. A reply to a read made before a later edit or save is
// dropped, so an older copy never replaces (and is never saved over) what was typed here.
import type { Note, NoteSaveArgs } from '../../api';
import { errorText } from '../../host/transport';

export const AUTOSAVE_MS = 250;

export interface StickySnapshot {
  loaded: boolean;
  // Why the note could not be read; nothing is saved then.
  loadError: string | null;
  title: string;
  body: string;
  // Set when a close could not save the edit: the window stays open with it.
  unsaved: string | null;
  // The note was deleted elsewhere: nothing more is saved.
  deleted: boolean;
}

export interface StickyDeps {
  noteGet(id: string): Promise<Note | null>;
  noteSave(args: NoteSaveArgs): Promise<Note>;
  // Tells every window that the note was saved here.
  announceSaved(id: string): Promise<void>;
}

interface Edit {
  title: string;
  body: string;
}

export class StickySession {
  private snapshot: StickySnapshot = {
    loaded: false,
    loadError: null,
    title: '',
    body: '',
    unsaved: null,
    deleted: false,
  };
  private readonly listeners = new Set<() => void>();
  private pending: Edit | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private workspaceId: string | null = null;
  // A workspace was activated while the window was open: from then on that one holds, whatever
  // workspace the copies read since still name.
  private workspaceChosen = false;
  // Why the last save failed.
  private failure = '';
  // Moves on with every edit, every save sent and every read asked for: a read's reply is taken
  // only when nothing of these happened after it was asked for.
  private epoch = 0;
  private saving = 0;
  private lastSave: Promise<boolean> = Promise.resolve(true);
  private disposed = false;

  constructor(
    readonly noteId: string,
    private readonly deps: StickyDeps,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): StickySnapshot => this.snapshot;

  private set(change: Partial<StickySnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  // Whether something typed here is not stored yet (waiting, on its way, or failed).
  hasUnsaved(): boolean {
    return this.pending !== null || this.saving > 0;
  }

  // Starts (or, after a dispose, resumes) the session: the note is read unless it was already.
  open(): void {
    this.disposed = false;
    if (!this.snapshot.loaded) this.load();
  }

  load(): void {
    const asked = ++this.epoch;
    this.deps.noteGet(this.noteId).then(
      (note) => {
        if (this.disposed || asked !== this.epoch) return;
        this.take(note);
        this.set({ loaded: true, loadError: null });
      },
      (e: unknown) => {
        if (this.disposed || asked !== this.epoch || this.snapshot.loaded) return;
        this.set({ loadError: errorText(e) });
      },
    );
  }

  private take(note: Note | null): void {
    if (!note) return;
    if (!this.workspaceChosen) this.workspaceId = note.workspace_id ?? null;
    const change: Partial<StickySnapshot> = {};
    if (note.title !== this.snapshot.title) change.title = note.title;
    if (note.body !== this.snapshot.body) change.body = note.body;
    if (change.title !== undefined || change.body !== undefined) this.set(change);
  }

  // A change typed in the window: shown at once, saved 250 ms after the last one.
  edit(title: string, body: string): void {
    if (!this.snapshot.loaded || this.snapshot.deleted) return;
    this.epoch++;
    this.set({ title, body });
    this.pending = { title, body };
    this.cancelTimer();
    this.timer = setTimeout(() => void this.flush(), AUTOSAVE_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Saves the waiting edit now. Resolves true once everything typed here is stored, false when a
  // save failed (the edit then waits again, for the next change or flush).
  flush(): Promise<boolean> {
    this.cancelTimer();
    const edit = this.pending;
    if (!edit || this.snapshot.deleted) return this.lastSave;
    this.pending = null;
    this.epoch++;
    this.saving++;
    const args: NoteSaveArgs = { id: this.noteId, title: edit.title, body: edit.body };
    if (this.workspaceId !== null) args.workspace_id = this.workspaceId;
    const saved = this.deps.noteSave(args).then(
      (note) => {
        this.saving--;
        if (this.snapshot.unsaved !== null && !this.pending) this.set({ unsaved: null });
        this.deps.announceSaved(note.id).catch(() => {});
        return true;
      },
      (e: unknown) => {
        this.saving--;
        console.error('[StickyNote] flushSave failed:', e);
        this.failure = errorText(e);
        // The edit waits again, unless a newer one (which holds the whole text) took its place.
        if (!this.pending && !this.snapshot.deleted) this.pending = edit;
        return false;
      },
    );
    this.lastSave = saved;
    return saved;
  }

  // Saves for a close: true when the window may go; otherwise it says the edit is not saved.
  async flushForClose(): Promise<boolean> {
    if (this.snapshot.deleted) return true;
    const ok = await this.flush();
    if (ok && !this.hasUnsaved()) return true;
    if (!ok) {
      const reason = this.failure.trim().replace(/\.+$/, '') || 'the note could not be stored';
      this.set({ unsaved: `Not saved: ${reason}. Close again to retry.` });
    }
    return ok && !this.hasUnsaved();
  }

  // "note:saved" from a window: another window's copy is read unless an edit waits here.
  noteSaved(payload: unknown, ownLabel: string | null): void {
    const p = payload as { id?: unknown; src?: unknown } | null;
    if (!p || p.id !== this.noteId || this.snapshot.deleted) return;
    if (ownLabel !== null && p.src === ownLabel) return;
    if (this.hasUnsaved()) return;
    const asked = ++this.epoch;
    this.deps.noteGet(this.noteId).then(
      (note) => {
        if (this.disposed || asked !== this.epoch || this.hasUnsaved()) return;
        this.take(note);
        if (!this.snapshot.loaded) this.set({ loaded: true, loadError: null });
      },
      () => {},
    );
  }

  // "note:deleted": the waiting edit is dropped; true when it was this note (the window goes).
  noteDeleted(payload: unknown): boolean {
    const p = payload as { id?: unknown } | null;
    if (!p || p.id !== this.noteId) return false;
    this.cancelTimer();
    this.pending = null;
    this.set({ deleted: true, unsaved: null });
    return true;
  }

  workspaceActivated(payload: unknown): void {
    const p = payload as { id?: unknown } | null;
    if (p && typeof p.id === 'string') {
      this.workspaceId = p.id;
      this.workspaceChosen = true;
    }
  }

  dispose(): void {
    void this.flush();
    this.disposed = true;
    this.cancelTimer();
  }
}
