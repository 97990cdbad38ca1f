import { useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { dueTone, dueTooltip, formatDueLabel, fromDateTimeLocal, toDateTimeLocal, type DueTone } from '../../lib/tasks';

const CHIP_TONE: Record<DueTone, string> = {
  overdue: 'border-danger/40 bg-danger/10 text-danger',
  soon: 'border-focus/40 bg-focus/10 text-focus',
  later: 'border-ink-600 bg-ink-800/60 text-ink-300',
};

export interface DeadlinePickerProps {
  due: number | null;
  now: number;
  onChange: (dueMs: number | null) => void;
}

type PickerInput = HTMLInputElement & { showPicker?: () => void };

// A task's deadline: a chip that names it (or offers one), a clear button, and the platform's
// date-and-time picker on a hidden field. The field follows the task's deadline, so picking the
// value it had before a clear (or before a change made elsewhere) is a change again. A date-time
// field is a tree of some twenty elements, so a row gets its field only when the chip is first
// used, not a thousand of them with the list.
export function DeadlinePicker({ due, now, onChange }: DeadlinePickerProps) {
  const field = useRef<PickerInput>(null);
  const [armed, setArmed] = useState(false);

  useEffect(() => {
    const input = field.current;
    if (input) input.value = toDateTimeLocal(due);
  }, [due, armed]);

  const pick = () => {
    // Made at once, inside the click, which the picker needs to open.
    if (!field.current) flushSync(() => setArmed(true));
    const input = field.current;
    if (!input) return;
    try {
      input.showPicker?.();
    } catch {
      // No picker for this field here (or not now): focusing and clicking it still edits it.
    }
    input.focus();
    input.click();
  };

  return (
    <span className="relative flex shrink-0 items-center gap-0.5">
      {due === null ? (
        <button
          type="button"
          title="Set deadline"
          onClick={pick}
          className="tnum rounded-md border border-dashed border-ink-600 px-1.5 py-px text-[10px] leading-4 hidden text-ink-400 hover:border-ink-500 hover:text-ink-200 group-focus-within:inline-block group-hover:inline-block"
        >
          + due
        </button>
      ) : (
        <>
          <button
            type="button"
            title={dueTooltip(due)}
            onClick={pick}
            className={`tnum whitespace-nowrap rounded-md border px-1.5 py-px text-[10px] leading-4 ${CHIP_TONE[dueTone(due, now)]}`}
          >
            {formatDueLabel(due, now)}
          </button>
          <button
            type="button"
            title="Clear deadline"
            aria-label="Clear deadline"
            onClick={() => onChange(null)}
            className="hidden rounded px-0.5 text-[11px] leading-none text-ink-500 hover:text-ink-200 group-focus-within:inline-block group-hover:inline-block"
          >
            ×
          </button>
        </>
      )}
      {armed && (
        <input
          ref={field}
          type="datetime-local"
          aria-label="Deadline"
          tabIndex={-1}
          defaultValue={toDateTimeLocal(due)}
          onChange={(e) => onChange(fromDateTimeLocal(e.currentTarget.value))}
          className="pointer-events-none absolute bottom-0 left-0 h-0 w-0 overflow-hidden border-0 p-0 opacity-0"
        />
      )}
    </span>
  );
}
