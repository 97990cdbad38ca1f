import { useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { api, logRejection } from '../../api';
import { SendFailure, useSendFailure } from '../../lib/sendFailure';
import { useAppStore } from '../../store/app';

// The workspaces: one row each (the active one marked), and the form that adds one.
export function Workspaces() {
  const { workspaces, active } = useAppStore(
    useShallow((s) => ({ workspaces: s.workspaces, active: s.active })),
  );
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState('');
  const createFailure = useSendFailure();
  const creating = useRef(false);

  const create = async () => {
    const trimmed = name.trim();
    if (!trimmed || creating.current) return;
    creating.current = true;
    createFailure.clear();
    try {
      await api.workspaceCreate({ name: trimmed });
      setName('');
      setFormOpen(false);
      await useAppStore.getState().bootstrap();
    } catch (error) {
      // The form stays open with its text, for another try, and says why.
      console.warn('[workspaces] create failed:', error);
      createFailure.fail(error);
    } finally {
      creating.current = false;
    }
  };

  const activate = (id: string) =>
    useAppStore.getState().activateWorkspace(id).catch(logRejection('[workspaces] activate failed:'));

  return (
    <section aria-label="Workspaces" className="flex flex-col">
      <div className="mb-1.5 flex items-center justify-between">
        <h3 className="text-[10px] font-semibold uppercase tracking-wider text-ink-400">Workspaces</h3>
        <button
          type="button"
          title="New workspace"
          aria-label="New workspace"
          aria-expanded={formOpen}
          onClick={() => setFormOpen((v) => !v)}
          className="flex h-5 w-5 items-center justify-center rounded-md text-sm leading-none text-ink-400 hover:bg-ink-800 hover:text-ink-100"
        >
          {formOpen ? '×' : '+'}
        </button>
      </div>
      {formOpen && (
        <div className="mb-1.5 flex items-center gap-1.5">
          <input
            autoFocus
            value={name}
            placeholder="Name…"
            aria-label="Workspace name"
            onChange={(e) => {
              setName(e.currentTarget.value);
              createFailure.clear();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void create();
              }
            }}
            className="min-w-0 flex-1 rounded-lg border border-ink-700 bg-ink-900/70 px-2 py-1 text-[13px] text-ink-100 placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
          />
          <button
            type="button"
            onClick={() => void create()}
            className="rounded-lg bg-accent/20 px-2.5 py-1 text-xs font-medium text-accent-glow hover:bg-accent/30"
          >
            Add
          </button>
        </div>
      )}
      {formOpen && <SendFailure what="Workspace not added" failure={createFailure.failure} className="mb-1.5 px-1" />}
      {workspaces.length === 0 ? (
        <p className="px-1 py-1 text-xs text-ink-500">No workspaces yet.</p>
      ) : (
        <ul className="flex flex-col gap-0.5">
          {workspaces.map((ws) => {
            const current = active?.id === ws.id;
            return (
              <li key={ws.id}>
                <button
                  type="button"
                  aria-current={current ? 'true' : undefined}
                  onClick={() => void activate(ws.id)}
                  className={`flex w-full items-center gap-2 rounded-lg px-2 py-1 text-left text-[13px] transition-colors ${
                    current ? 'bg-accent/15 text-ink-100' : 'text-ink-300 hover:bg-ink-800/70 hover:text-ink-100'
                  }`}
                >
                  <span aria-hidden className="h-2 w-2 shrink-0 rounded-full" style={{ backgroundColor: ws.color }} />
                  <span className="min-w-0 flex-1 truncate">{ws.name}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
