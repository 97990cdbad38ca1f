// The day of one habit as the sidebar, the habits pane and the habits widget show it: its state,
// the yes/no cycle through the states, whether the day is met, and the day button.
import type { Habit, HabitEntry } from '../api/types';
import { Glyph } from './icons';

export type HabitDayState = 'empty' | 'done' | 'skipped' | 'missed';

export function habitDayState(entry: HabitEntry | null | undefined): HabitDayState {
  if (!entry) return 'empty';
  if (entry.skipped) return 'skipped';
  return entry.value >= 1 ? 'done' : 'missed';
}

// What a click on a yes/no habit's day sends: the next state of the cycle
// empty → done → skipped → missed → empty.
export type HabitDayStep =
  | { next: 'done' | 'skipped' | 'missed'; value: number; skipped: boolean }
  | { next: 'empty'; clear: true };

export function nextHabitDayStep(state: HabitDayState): HabitDayStep {
  switch (state) {
    case 'empty':
      return { next: 'done', value: 1, skipped: false };
    case 'done':
      return { next: 'skipped', value: 0, skipped: true };
    case 'skipped':
      return { next: 'missed', value: 0, skipped: false };
    case 'missed':
      return { next: 'empty', clear: true };
  }
}

// The total logged for the day so far: a skipped day counts as nothing.
export function habitDayTotal(entry: HabitEntry | null | undefined): number {
  return entry && !entry.skipped ? entry.value : 0;
}

// Whether the day is met: an entry that is not skipped and reaches the habit's target (a target of
// 0 or less is reached by any entry) or, without a target, 1 for a yes/no habit and anything above
// zero for the others.
export function habitDayMet(habit: Pick<Habit, 'kind' | 'target'>, entry: HabitEntry | null | undefined): boolean {
  if (!entry || entry.skipped) return false;
  const target = habit.target;
  if (target !== null && target !== undefined) return entry.value >= target;
  return entry.value >= (habit.kind === 'bool' ? 1 : 0.0001);
}

const DAY_BUTTON: Record<HabitDayState, { glyph: string; tooltip: string; className: string }> = {
  empty: {
    glyph: '○',
    tooltip: 'Not logged — click to mark done',
    className: 'border-ink-600 bg-ink-900 text-ink-500 hover:text-ink-200 hover:border-ink-500',
  },
  done: {
    glyph: '✓',
    tooltip: 'Done — click to mark skipped',
    className: 'border-accent/60 bg-accent/40 text-accent-glow',
  },
  skipped: {
    glyph: '⊘',
    tooltip: 'Skipped (streak kept) — click to mark missed',
    className: 'border-ink-500 bg-ink-700 text-ink-400',
  },
  missed: {
    glyph: '✗',
    tooltip: 'Missed — click to clear',
    className: 'border-danger/50 bg-danger/20 text-danger',
  },
};

export interface HabitDayButtonProps {
  state: HabitDayState;
  onClick: () => void;
  disabled?: boolean;
}

export function HabitDayButton({ state, onClick, disabled = false }: HabitDayButtonProps) {
  const look = DAY_BUTTON[state];
  return (
    <button
      type="button"
      aria-label={`Habit state: ${state}`}
      title={look.tooltip}
      disabled={disabled}
      onClick={onClick}
      className={`inline-flex h-6 w-6 shrink-0 items-center justify-center rounded-md border text-[12px] leading-none transition-colors disabled:opacity-50 ${look.className}`}
    >
      <Glyph glyph={look.glyph} />
    </button>
  );
}
