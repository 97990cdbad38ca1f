import { Glyph } from '../../lib/icons';

export function HabitsEmptyState({ onAdd }: { onAdd: () => void }) {
  return (
    <div className="mx-auto flex max-w-[28rem] flex-col items-center py-14 text-center">
      <div className="mb-5 flex h-12 w-12 items-center justify-center rounded-2xl bg-accent/15 text-xl text-accent-glow ring-1 ring-accent/30">
        <Glyph glyph="✓" />
      </div>
      <h3 className="text-base font-semibold text-ink-100">Start with one habit</h3>
      <p className="mt-2 text-sm leading-relaxed text-ink-400">
        Pick something small enough that you can't fail. Two push-ups, one sentence in a journal, a single glass of
        water. Show up daily; intensity comes later.
      </p>
      <button
        type="button"
        onClick={onAdd}
        className="mt-6 h-9 rounded-lg bg-accent px-4 text-sm font-semibold text-ink-950 shadow-glow transition-colors hover:bg-accent-glow"
      >
        + Add your first habit
      </button>
      <p className="mt-5 text-[11px] text-ink-500">
        Skip-days preserved · no streak shaming · all data stays on this machine.
      </p>
    </div>
  );
}
