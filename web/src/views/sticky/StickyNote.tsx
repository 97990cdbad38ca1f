import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../../api';
import { currentWindow, emit, listen, onFlush } from '../../host';
import { onRenderedLinkClick, renderMarkdown } from '../../lib/markdown';
import { PinButton } from '../widgets/PinButton';
import { dragByHeader, hideOwnWindow, hookCloseRequest } from '../widgets/ownWindow';
import { StickySession } from './session';

type Mode = 'view' | 'edit';

// One note in a small paper-like window of its own: read as Markdown or edited, saved as typed.
export function StickyNote({ noteId }: { noteId: string }) {
  const label = useRef<string | null>(null);
  const session = useMemo(
    () =>
      new StickySession(noteId, {
        noteGet: api.noteGet,
        noteSave: api.noteSave,
        announceSaved: async (id) => {
          const own = label.current ?? (await currentWindow()).label;
          await emit('note:saved', { id, src: own });
        },
      }),
    [noteId],
  );
  const note = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const [mode, setMode] = useState<Mode>('view');

  useEffect(() => {
    let live = true;
    currentWindow()
      .then((own) => {
        if (live) label.current = own.label;
      })
      .catch(() => {});
    session.open();

    const stops: (() => void)[] = [];
    const hold = (stop: Promise<() => void>) =>
      void stop.then((s) => (live ? stops.push(s) : s()));
    hold(listen('note:saved', (e) => session.noteSaved(e.payload, label.current)));
    hold(listen('workspace:activated', (e) => session.workspaceActivated(e.payload)));
    hold(
      listen('note:deleted', (e) => {
        if (!session.noteDeleted(e.payload)) return;
        // The close request that follows finds nothing waiting, so the window goes.
        currentWindow()
          .then((own) => own.close())
          .catch(() => {});
      }),
    );
    stops.push(onFlush(() => session.flush().then(() => undefined)));

    // A close request waits for what was typed; when that cannot be saved the window stays.
    stops.push(
      hookCloseRequest(async (own, event) => {
        if (!session.hasUnsaved()) return;
        event.preventDefault();
        if (await session.flushForClose()) await own.close().catch(() => {});
      }),
    );

    const flushSoon = () => void session.flush();
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') flushSoon();
    };
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('beforeunload', flushSoon);
    window.addEventListener('pagehide', flushSoon);
    return () => {
      live = false;
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('beforeunload', flushSoon);
      window.removeEventListener('pagehide', flushSoon);
      for (const stop of stops) stop();
      session.dispose();
    };
  }, [session]);

  const closeButton = async () => {
    if (await session.flushForClose()) await hideOwnWindow();
  };

  const editable = note.loaded && !note.deleted;
  const html = useMemo(() => renderMarkdown(note.body), [note.body]);

  return (
    <div className="paper-surface flex h-screen w-screen flex-col overflow-hidden bg-amber-50 font-sans text-stone-900">
      <header
        data-drag-region=""
        title="Drag to move"
        onPointerDown={dragByHeader}
        className="flex h-10 shrink-0 cursor-grab select-none items-center gap-1.5 border-b border-amber-300 bg-amber-200 pl-2 pr-1.5"
      >
        <span data-drag-region="" aria-hidden="true" className="pointer-events-none text-[11px] leading-none text-amber-700/70">
          ⋮⋮
        </span>
        <input
          value={note.title}
          readOnly={!editable}
          onChange={(e) => session.edit(e.target.value, note.body)}
          placeholder="Note title…"
          aria-label="Sticky note title"
          className="min-w-0 flex-1 cursor-text bg-transparent text-[14px] font-semibold text-stone-900 outline-none placeholder:text-stone-500/70"
        />
        <button
          type="button"
          title={mode === 'edit' ? 'Switch to preview' : 'Switch to edit'}
          onClick={() => setMode(mode === 'edit' ? 'view' : 'edit')}
          className="rounded bg-amber-300 px-1.5 py-0.5 text-[10px] font-semibold uppercase tracking-wider text-stone-800 transition-colors hover:bg-amber-400"
        >
          {mode === 'edit' ? 'Preview' : 'Edit'}
        </button>
        <PinButton className="text-stone-700 hover:text-stone-950" />
        <button
          type="button"
          title="Close"
          onClick={() => void closeButton()}
          className="inline-flex h-6 w-6 items-center justify-center rounded text-[16px] leading-none text-stone-700 transition-colors hover:bg-amber-300 hover:text-stone-950"
        >
          ×
        </button>
      </header>
      {(note.loadError !== null || note.unsaved !== null) && (
        <div role="alert" className="shrink-0 border-b border-rose-200 bg-rose-50 px-3 py-1.5 text-[12px] text-rose-800">
          {note.loadError !== null ? `Could not load the note: ${note.loadError}` : note.unsaved}
        </div>
      )}
      {mode === 'edit' ? (
        <textarea
          value={note.body}
          readOnly={!editable}
          onChange={(e) => session.edit(note.title, e.target.value)}
          placeholder="Start typing… Markdown supported, autosaves as you go."
          spellCheck={false}
          aria-label="Sticky note text"
          className="min-h-0 flex-1 resize-none bg-transparent p-3 font-mono text-[14px] leading-relaxed text-stone-900 outline-none placeholder:text-stone-500/70"
        />
      ) : (
        <div
          title="Double-click to edit"
          onDoubleClick={() => setMode('edit')}
          onClick={onRenderedLinkClick}
          className="prose-sticky min-h-0 flex-1 cursor-text overflow-y-auto p-3 text-[14px] leading-relaxed"
        >
          {note.body.trim() === '' ? (
            <p className="italic text-amber-700/60">Empty note. Double-click to edit.</p>
          ) : (
            <div dangerouslySetInnerHTML={{ __html: html }} />
          )}
        </div>
      )}
    </div>
  );
}
