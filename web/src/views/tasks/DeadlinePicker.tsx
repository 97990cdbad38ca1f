import { useCallback, useLayoutEffect, useRef, useState, type FocusEvent, type MouseEvent } from 'react';
import { dueTone, dueTooltip, formatDueLabel, type DueTone } from '../../lib/tasks';
import { DeadlinePopover } from './DeadlinePopover';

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

// A task's deadline: a chip that names it (or offers one) and opens the deadline picker, and a
// clear button. The picker is made when the chip is clicked and goes when it closes, so a list of
// a thousand rows holds a thousand chips and at most one picker.
export function DeadlinePicker({ due, now, onChange }: DeadlinePickerProps) {
  const box = useRef<HTMLSpanElement>(null);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);

  const toggle = (e: MouseEvent<HTMLButtonElement>) => setAnchor(anchor ? null : e.currentTarget);
  // The focus goes back to the chip when the picker closes, and to the chip that replaces it when a
  // deadline set there comes back from the program.
  const refocus = useRef(false);
  const chip = () => box.current?.querySelector('button');
  const close = useCallback(() => {
    chip()?.focus();
    setAnchor(null);
  }, []);
  const set = useCallback(
    (ms: number) => {
      refocus.current = true;
      onChange(ms);
    },
    [onChange],
  );
  useLayoutEffect(() => {
    if (!refocus.current) return;
    refocus.current = false;
    if (document.activeElement === null || document.activeElement === document.body) chip()?.focus();
  }, [due]);

  // The list keeps the row that holds the focus drawn: the focus going into the picker (which is
  // drawn outside the row) does not leave the row.
  const keepRowFocus = (e: FocusEvent<HTMLSpanElement>) => {
    if (anchor && e.relatedTarget instanceof Node && !e.currentTarget.contains(e.relatedTarget)) e.stopPropagation();
  };

  return (
    <span ref={box} onBlur={keepRowFocus} className="relative flex shrink-0 items-center gap-0.5">
      {due === null ? (
        <button
          type="button"
          title="Set deadline"
          aria-expanded={anchor !== null}
          onClick={toggle}
          className={
            anchor
              ? 'tnum inline-block rounded-md border border-dashed border-ink-500 px-1.5 py-px text-[10px] leading-4 text-ink-200'
              : 'tnum hidden rounded-md border border-dashed border-ink-600 px-1.5 py-px text-[10px] leading-4 text-ink-400 hover:border-ink-500 hover:text-ink-200 group-focus-within:inline-block group-hover:inline-block'
          }
        >
          + due
        </button>
      ) : (
        <>
          <button
            type="button"
            title={dueTooltip(due)}
            aria-expanded={anchor !== null}
            onClick={toggle}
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
      {anchor && <DeadlinePopover anchor={anchor} due={due} onSet={set} onClose={close} />}
    </span>
  );
}
