import type { Habit, HabitEntry } from '../../api/types';
import { ClearIcon } from './icons';
import { numberText } from './rules';
import { Glyph } from '../../lib/icons';

export interface HabitLogControlProps {
  habit: Habit;
  entry: HabitEntry | null;
  disabled: boolean;
  // Logs today's value (skipped false unless given).
  onLog: (value: number, skipped?: boolean) => void;
  // Steps today's amount by `delta` from the value the program holds now.
  onStep: (delta: number) => void;
  onClear: () => void;
}

const ghost =
  'h-7 rounded-md border border-ink-600/80 bg-ink-800/60 px-2.5 text-[11px] font-medium text-ink-300 transition-colors hover:border-ink-500 hover:text-ink-100 disabled:cursor-not-allowed disabled:opacity-40';

// Today's controls of one habit: done/not done or a stepper, skip, and clear. They keep their
// places whatever today holds: the done button is as wide in both its states, and the clear button,
// which only a day with an entry has, is laid out always and hidden (and out of reach) without one,
// so a second click where "Skip" or the stepper was a moment ago lands on it again.
export function HabitLogControl({ habit, entry, disabled, onLog, onStep, onClear }: HabitLogControlProps) {
  const logged = entry !== null && !entry.skipped;
  const current = logged ? entry.value : 0;
  const clearable = entry !== null;

  return (
    <div className="flex items-center gap-1.5">
      {habit.kind === 'bool' ? (
        logged && entry.value >= 1 ? (
          <button
            type="button"
            disabled={disabled}
            onClick={() => onLog(0)}
            className="h-7 w-[5.25rem] whitespace-nowrap rounded-md border border-accent/50 bg-accent/20 text-[11px] font-semibold text-accent-glow shadow-[0_0_14px_-6px_rgba(124,156,255,0.7)] transition-colors hover:bg-accent/30 disabled:cursor-not-allowed disabled:opacity-40"
          >
            <Glyph glyph="✓" /> Done
          </button>
        ) : (
          <button type="button" disabled={disabled} onClick={() => onLog(1)} className={`${ghost} w-[5.25rem] whitespace-nowrap`}>
            Mark done
          </button>
        )
      ) : (
        <Stepper habit={habit} current={current} disabled={disabled} onStep={onStep} />
      )}
      <button
        type="button"
        title="Skip today — preserves your streak"
        disabled={disabled}
        onClick={() => onLog(0, true)}
        className={ghost}
      >
        Skip
      </button>
      <button
        type="button"
        title="Clear today's entry"
        aria-label="Clear today's entry"
        aria-hidden={!clearable}
        tabIndex={clearable ? undefined : -1}
        disabled={disabled || !clearable}
        onClick={onClear}
        className={`inline-flex h-7 w-7 items-center justify-center rounded-md border border-ink-600/80 bg-ink-800/60 text-ink-400 transition-colors hover:border-ink-500 hover:text-ink-100 disabled:cursor-not-allowed disabled:opacity-40 ${
          clearable ? '' : 'invisible'
        }`}
      >
        <ClearIcon />
      </button>
    </div>
  );
}

function Stepper({
  habit,
  current,
  disabled,
  onStep,
}: {
  habit: Habit;
  current: number;
  disabled: boolean;
  onStep: (delta: number) => void;
}) {
  const hasTarget = habit.target !== null && habit.target !== undefined;
  const reached = hasTarget && current >= (habit.target as number);
  const step =
    'inline-flex h-full w-7 items-center justify-center text-sm text-ink-300 transition-colors hover:bg-ink-700/70 hover:text-ink-100 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-transparent';
  return (
    <div
      className={`flex h-7 items-stretch overflow-hidden rounded-md border ${
        reached ? 'border-accent/60 bg-accent/10' : 'border-ink-600/80 bg-ink-800/60'
      }`}
    >
      <button
        type="button"
        aria-label={`Subtract one from ${habit.name}`}
        disabled={disabled || current <= 0}
        onClick={() => onStep(-1)}
        className={step}
      >
        −
      </button>
      <span
        className={`tnum flex min-w-[3.25rem] items-center justify-center px-1 font-mono text-xs ${
          reached ? 'text-accent-glow' : 'text-ink-100'
        }`}
      >
        {/* Room for as many digits as the target has: "−" stays put while the value grows to it. */}
        <span className="inline-block text-right" style={hasTarget ? { minWidth: `${numberText(habit.target as number).length}ch` } : undefined}>
          {numberText(current)}
        </span>
        {hasTarget && <span className="ml-0.5 text-[10px] text-ink-500"> /{numberText(habit.target as number)}</span>}
      </span>
      <button type="button" aria-label={`Add one to ${habit.name}`} disabled={disabled} onClick={() => onStep(1)} className={step}>
        +
      </button>
    </div>
  );
}
