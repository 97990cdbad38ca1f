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
  // The focus goes back to the chip when the picker has closed (while it is open it keeps the focus
  // in itself), and to the chip that replaces it when a deadline set there comes back from the
  // program.
  const refocus = useRef(false);
  const closing = useRef(false);
  const chip = () => box.current?.querySelector('button');
  const close = useCallback(() => {
    closing.current = true;
    setAnchor(null);
  }, []);
  useLayoutEffect(() => {
    if (anchor !== null || !closing.current) return;
    closing.current = false;
    chip()?.focus();
  }, [anchor]);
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

  // Without a deadline, "+ due" lies over the end of the row's first line, left of the delete
  // button, and shows (by its opacity alone) while the row is hovered or holds the focus. With one,
  // the chip and "Clear deadline" have a line of their own under the title.
  return (
    <span
      ref={box}
      onBlur={keepRowFocus}
      className={
        due === null
          ? 'pointer-events-none absolute right-[22px] top-[3px] flex h-5 items-center'
          : 'relative mt-0.5 flex h-4 items-center gap-0.5 pl-[54px]'
      }
    >
      {due === null ? (
        <button
          type="button"
          title="Set deadline"
          aria-expanded={anchor !== null}
          onClick={toggle}
          className={`tnum pointer-events-auto rounded-md border border-dashed px-1.5 text-[10px] leading-[14px] focus-visible:outline-offset-0 ${
            anchor
              ? 'border-ink-500 bg-ink-900 text-ink-200'
              : 'border-ink-600 bg-ink-900/80 text-ink-400 opacity-0 hover:border-ink-500 hover:text-ink-200 group-focus-within:opacity-100 group-hover:opacity-100'
          }`}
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
            className={`tnum whitespace-nowrap rounded-md border px-1.5 text-[10px] leading-[14px] focus-visible:outline-offset-0 ${CHIP_TONE[dueTone(due, now)]}`}
          >
            {formatDueLabel(due, now)}
          </button>
          <button
            type="button"
            title="Clear deadline"
            aria-label="Clear deadline"
            onClick={() => onChange(null)}
            className="rounded px-1 text-[11px] leading-none text-ink-500 opacity-0 hover:text-ink-200 focus-visible:outline-offset-0 group-focus-within:opacity-100 group-hover:opacity-100"
          >
            ×
          </button>
        </>
      )}
      {anchor && <DeadlinePopover anchor={anchor} due={due} onSet={set} onClose={close} />}
    </span>
  );
}
