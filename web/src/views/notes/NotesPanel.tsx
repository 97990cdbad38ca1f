import { memo, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api, type Id, type NoteSummary } from '../../api';
import { emit, listen, onFlush } from '../../host';
import { alertDialog, confirmDialog, deleteChoice } from '../../lib/dialog';
import { onRenderedLinkClick } from '../../lib/markdownLinks';
import { currentWindowLabel } from '../../lib/window-label';
import { useAppStore } from '../../store/app';
import { NoteEditor, type NoteSavedPayload } from './editor';
import { useNoteSearch } from './search';
import { Snippet } from './snippet';
import { Glyph } from '../../lib/icons';
import { lazyView } from '../../lib/lazyView';
import { TextBox } from '../../lib/TextBox';

// The renderer is loaded when a note is first previewed (or shown, when it is a long one).
const loadMarkdownView = () => import('../../lib/MarkdownView');
const MarkdownView = lazyView(loadMarkdownView);
const PRELOAD_FROM = 64 * 1024;

export const LIST_LIMIT = 8;

const BODY_PLACEHOLDER = [
  'Type your note here — it auto-saves as you write.',
  '',
  'Markdown works:  # heading  **bold**  - list  `code`',
  'Pop up to a sticky window with the button above.',
].join('\n');

function createEditor(): NoteEditor {
  return new NoteEditor({
    noteGet: (id) => api.noteGet(id),
    noteSave: (args) => api.noteSave(args),
    noteDelete: (id) => api.noteDelete(id),
    lastNoteFor: (workspaceId) => useAppStore.getState().lastNoteFor(workspaceId),
    refreshNotes: () => useAppStore.getState().refreshNotes(),
    notes: () => useAppStore.getState().notes,
    activeWorkspaceId: () => useAppStore.getState().active?.id ?? null,
    broadcastSaved: (payload) => emit('note:saved', payload),
    windowLabel: currentWindowLabel,
    now: () => Date.now(),
  });
}

const savedTime = (ms: number) =>
  new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

function deleteQuestion(title: string): string {
  const name = (title || 'Untitled').trim() || 'this note';
  return `Delete "${name}"? This cannot be undone.`;
}

const headerButton =
  'hairline rounded-lg px-2 py-1 text-xs text-ink-200 transition hover:bg-ink-800 hover:text-ink-100 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent';

// The right column: one note of the active workspace, saved as it is typed, with Markdown
// preview, search by keywords and by meaning, and the workspace's latest notes.
export function NotesPanel() {
  const [editor] = useState(createEditor);
  const view = useSyncExternalStore(editor.subscribe, editor.getView);
  const [mode, setMode] = useState<'edit' | 'view'>('edit');
  const { query, setQuery, keyword, semantic } = useNoteSearch();
  const titleField = useRef<HTMLInputElement>(null);

  const activeId = useAppStore((s) => s.active?.id ?? null);
  const notes = useAppStore((s) => s.notes);

  // Only a change of the active workspace's id loads another note: a new bootstrap or a second
  // click on the same workspace leaves what is being typed alone.
  useEffect(() => {
    if (activeId) void editor.loadWorkspace(activeId);
  }, [editor, activeId]);

  useEffect(() => {
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (stop: () => void) => {
      if (live) stops.push(stop);
      else stop();
    };
    void listen<NoteSavedPayload>('note:saved', (e) => {
      void editor.remoteSaved(e.payload);
    }).then(keep);
    void listen<{ id?: unknown }>('note:deleted', (e) => editor.remoteDeleted(e.payload)).then(keep);
    stops.push(onFlush(() => editor.flush()));
    const flushNow = () => {
      void editor.flush();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') flushNow();
    };
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('beforeunload', flushNow);
    window.addEventListener('pagehide', flushNow);
    return () => {
      live = false;
      for (const stop of stops) stop();
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('beforeunload', flushNow);
      window.removeEventListener('pagehide', flushNow);
      flushNow();
    };
  }, [editor]);

  // A long note's renderer is loaded before it is first asked for.
  const long = view.body.length > PRELOAD_FROM;
  useEffect(() => {
    if (long) void loadMarkdownView();
  }, [long]);

  const workspaceNotes = useMemo(
    () => (activeId ? notes.filter((n) => n.workspace_id === activeId) : notes),
    [notes, activeId],
  );

  const showingHits = keyword.length > 0 || semantic.length > 0;

  const openHit = (id: Id) => {
    setQuery('');
    void editor.open(id);
  };

  const startNew = () => {
    editor.newNote();
    setMode('edit');
    titleField.current?.focus();
  };

  const popUp = () => {
    if (!view.openId) return;
    api.openSticky(view.openId).catch((e: unknown) => console.warn('open sticky', e));
  };

  // Stable, so that typing does not render the list again.
  const remove = useCallback(
    (note: NoteSummary) => {
      void confirmDialog(deleteQuestion(note.title), deleteChoice).then((agreed) => {
        if (!agreed) return;
        editor.deleteNote(note.id).catch((e: unknown) => {
          console.warn('[NotesPanel] deleteNote failed:', e);
          void alertDialog(`Could not delete note: ${String(e)}`);
        });
      });
    },
    [editor],
  );
  const openNote = useCallback((id: Id) => void editor.open(id), [editor]);
  const onBody = useCallback((body: string) => editor.edit(editor.getView().title, body), [editor]);

  let status: string;
  if (view.saveError !== null) status = `Not saved: ${view.saveError}`;
  else if (view.lastSavedMs !== null) status = `Saved · ${savedTime(view.lastSavedMs)}`;
  else status = 'Autosaves every keystroke';

  return (
    <section className="flex h-full min-h-0 flex-col gap-3 p-4" aria-label="Notes">
      <header className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <h2 className="whitespace-nowrap text-[11px] font-semibold uppercase tracking-[0.14em] text-ink-300">
            Persistent notes
          </h2>
          <p
            role="status"
            className={
              view.saveError !== null
                ? 'truncate text-[11px] text-danger'
                : 'tnum truncate text-[11px] text-ink-400'
            }
            title={status}
          >
            {status}
          </p>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <button
            type="button"
            title="Toggle Markdown preview"
            className={headerButton}
            onClick={() => setMode((m) => (m === 'edit' ? 'view' : 'edit'))}
          >
            {mode === 'edit' ? 'View' : 'Edit'}
          </button>
          <button
            type="button"
            title="Open this note in a floating sticky window"
            className={headerButton}
            disabled={!view.openId}
            onClick={popUp}
          >
            Pop up
          </button>
          <button
            type="button"
            title="Create a new note (starts blank)"
            className="rounded-lg bg-accent px-2 py-1 text-xs font-medium text-ink-950 transition hover:bg-accent-glow"
            onClick={startNew}
          >
            + New
          </button>
        </div>
      </header>

      <input
        type="search"
        value={query}
        placeholder="Search notes…"
        aria-label="Search notes"
        onChange={(e) => setQuery(e.target.value)}
        className="hairline w-full rounded-lg bg-ink-900/70 px-3 py-1.5 text-sm text-ink-100 placeholder:text-ink-500 focus:outline-none"
      />

      {showingHits ? (
        <div className="min-h-0 flex-1 overflow-y-auto pr-1" role="region" aria-label="Search results">
          <ul className="flex flex-col gap-1">
            {keyword.map((hit) => (
              <li key={hit.id}>
                <button
                  type="button"
                  onClick={() => openHit(hit.id)}
                  className="w-full rounded-lg px-2.5 py-2 text-left transition hover:bg-ink-800/80"
                >
                  <div className="truncate text-sm font-medium text-ink-100">{hit.title || 'Untitled'}</div>
                  <div className="line-clamp-2 text-xs text-ink-400">
                    <Snippet text={hit.snippet} />
                  </div>
                </button>
              </li>
            ))}
          </ul>
          {semantic.length > 0 && (
            <>
              <h3 className="mb-1 mt-3 px-2.5 text-[10px] font-semibold uppercase tracking-[0.16em] text-ink-400">
                Similar by meaning
              </h3>
              <ul className="flex flex-col gap-1">
                {semantic.map((hit) => (
                  <li key={hit.id}>
                    <button
                      type="button"
                      onClick={() => openHit(hit.id)}
                      className="flex w-full items-center justify-between gap-2 rounded-lg px-2.5 py-2 text-left transition hover:bg-ink-800/80"
                    >
                      <span className="truncate text-sm text-ink-100">{hit.title || 'Untitled'}</span>
                      <span className="tnum shrink-0 text-xs text-ink-400">
                        similarity {Math.round(hit.score * 100)}%
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      ) : (
        <div className="flex min-h-0 flex-1 flex-col gap-3">
          <input
            ref={titleField}
            type="text"
            value={view.title}
            placeholder="Note title — leave blank for an auto-timestamp"
            aria-label="Note title"
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => editor.edit(e.target.value, editor.getView().body)}
            className="w-full border-0 border-b border-ink-700/60 bg-transparent px-0.5 pb-1.5 text-base font-semibold text-ink-100 placeholder:font-normal placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
          />
          {/* The text area stays in place under the preview: taking a long note's text area out
              of the page (and putting it back) costs the engine about as long as its layout. */}
          <div className="relative flex min-h-0 flex-1 flex-col">
            <TextBox
              text={view.body}
              placeholder={BODY_PLACEHOLDER}
              aria-label="Note body"
              aria-hidden={mode === 'view' ? true : undefined}
              tabIndex={mode === 'view' ? -1 : undefined}
              spellCheck={false}
              onText={onBody}
              className="min-h-0 w-full flex-1 rounded-lg bg-ink-900/40 p-2.5 font-mono text-[13px] leading-relaxed text-ink-100 placeholder:text-ink-500 focus:outline-none"
            />
            {mode === 'view' && (
              <div
                className="prose-orvix absolute inset-0 overflow-y-auto rounded-lg bg-[#14171d] p-3 text-sm leading-relaxed text-[#dfe3ea]"
                data-testid="note-preview"
                onClick={onRenderedLinkClick}
                onDoubleClick={() => setMode('edit')}
              >
                <Suspense fallback={null}>
                  <MarkdownView text={view.body} />
                </Suspense>
              </div>
            )}
          </div>
          {notes.length > 0 && (
            <NoteList
              notes={workspaceNotes}
              openId={view.openId}
              onOpen={openNote}
              onDelete={remove}
            />
          )}
        </div>
      )}
    </section>
  );
}

const NoteList = memo(function NoteList({
  notes,
  openId,
  onOpen,
  onDelete,
}: {
  notes: readonly NoteSummary[];
  openId: Id | null;
  onOpen: (id: Id) => void;
  onDelete: (note: NoteSummary) => void;
}) {
  return (
    <nav aria-label="All notes" className="shrink-0">
      <div className="mb-1 flex items-center justify-between px-1">
        <h3 className="text-[10px] font-semibold uppercase tracking-[0.16em] text-ink-400">All notes</h3>
        <span className="tnum text-[11px] text-ink-400">{notes.length}</span>
      </div>
      <ul className="flex flex-col gap-0.5">
        {notes.slice(0, LIST_LIMIT).map((note) => {
          const title = note.title || 'Untitled';
          const open = note.id === openId;
          return (
            <li
              key={note.id}
              className={
                open
                  ? 'group relative flex items-center rounded-md bg-accent/10 text-ink-100'
                  : 'group relative flex items-center rounded-md text-ink-300 hover:bg-ink-800/70 hover:text-ink-100'
              }
            >
              {open && <span className="absolute inset-y-1 left-0 w-0.5 rounded bg-accent" aria-hidden />}
              <button
                type="button"
                title={title}
                aria-current={open ? 'true' : undefined}
                onClick={() => onOpen(note.id)}
                className="min-w-0 flex-1 truncate px-2.5 py-1 text-left text-[13px]"
              >
                {title}
              </button>
              <button
                type="button"
                title="Delete note"
                aria-label={`Delete note ${title}`}
                onClick={(e) => {
                  e.stopPropagation();
                  onDelete(note);
                }}
                className="mr-1 rounded px-1.5 text-xs text-ink-400 opacity-0 transition hover:text-danger focus:opacity-100 group-hover:opacity-100"
              >
                <Glyph glyph="✕" />
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
});
