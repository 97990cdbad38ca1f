import { useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { addDays, addMonths, dateOfIso, monthWeeks, parseIsoDay, todayIso } from '../../lib/days';
import { useOverlayLayer } from '../../lib/overlayStack';
import { defaultDueTime, dueDraft, dueOfDraft, dueTooltip, parseDueTime } from '../../lib/tasks';

// The popover's z-layer (z-[45]): above the sidebar, under the keyboard sheet, the Ask pane and
// the palette, which can open over it.
export const DEADLINE_Z = 45;

const WIDTH_PX = 240;
const MARGIN_PX = 8;

export interface DeadlinePopoverProps {
  // The chip it opens from: the popover goes under it (over it when there is no room below).
  anchor: HTMLElement;
  due: number | null;
  // The deadline chosen with "Set"; not called when it is the one the task has.
  onSet: (dueMs: number) => void;
  onClose: () => void;
}

const dayLabel = (day: string) =>
  dateOfIso(day)?.toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }) ?? day;
const monthLabel = (day: string) =>
  dateOfIso(day)?.toLocaleDateString(undefined, { month: 'long', year: 'numeric' }) ?? day;
const weekdayLabel = (day: string) => dateOfIso(day)?.toLocaleDateString(undefined, { weekday: 'short' }) ?? '';

// The day a key moves to (a day, a week, a month); null for another key, or past the calendar's
// first or last day.
function stepDay(day: string, key: string): string | null {
  const next = stepDayBy(day, key);
  return next !== null && parseIsoDay(next) !== null ? next : null;
}

function stepDayBy(day: string, key: string): string | null {
  switch (key) {
    case 'ArrowLeft':
      return addDays(day, -1);
    case 'ArrowRight':
      return addDays(day, 1);
    case 'ArrowUp':
      return addDays(day, -7);
    case 'ArrowDown':
      return addDays(day, 7);
    case 'PageUp':
      return addMonths(day, -1);
    case 'PageDown':
      return addMonths(day, 1);
    default:
      return null;
  }
}

function place(anchor: HTMLElement, height: number): { top: number; left: number } {
  const rect = anchor.getBoundingClientRect();
  const left = Math.max(MARGIN_PX, Math.min(rect.left, window.innerWidth - WIDTH_PX - MARGIN_PX));
  const below = rect.bottom + 4;
  const top = below + height <= window.innerHeight - MARGIN_PX ? below : Math.max(MARGIN_PX, rect.top - 4 - height);
  return { top, left };
}

// The deadline picker: a month of days to choose from, the time of day, and "Set" or "Cancel".
// It is drawn in the page's own elements, alike in every web engine, with the mouse or the keys:
// the arrows and Page Up/Down move through the days, Enter or Space chooses one and goes on to
// the time, Enter in the time field sets the deadline, Escape leaves it as it was. A day chosen
// while the time is empty gets a time at once (see `defaultDueTime`), shown in the field.
export function DeadlinePopover({ anchor, due, onSet, onClose }: DeadlinePopoverProps) {
  const [start] = useState(() => dueDraft(due));
  const today = todayIso();
  const [day, setDay] = useState<string | null>(start.day);
  const [time, setTime] = useState(start.time);
  // The day that holds the keyboard focus in the grid; its month is the one shown.
  const [cursor, setCursor] = useState(start.day ?? today);
  const [position, setPosition] = useState<{ top: number; left: number } | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const grid = useRef<HTMLDivElement>(null);
  const timeField = useRef<HTMLInputElement>(null);
  // Set when the focus should go to the cursor's day once it is drawn.
  const focusCursor = useRef(true);
  // Counts the days chosen: after each, the focus goes on to the time field.
  const [chosenCount, setChosenCount] = useState(0);

  // Modal: Escape closes it, and Tab and Shift+Tab go round its controls (also as WebKitGTK names
  // Shift+Tab) while it is on top.
  useOverlayLayer(true, onClose, DEADLINE_Z, undefined, { panel });

  useLayoutEffect(() => {
    const height = panel.current?.offsetHeight ?? 0;
    setPosition(place(anchor, height));
    const onResize = () => setPosition(place(anchor, panel.current?.offsetHeight ?? 0));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [anchor]);

  // Once the popover is placed (it is hidden until then, and a hidden day takes no focus).
  const placed = position !== null;
  useLayoutEffect(() => {
    if (!placed || !focusCursor.current) return;
    focusCursor.current = false;
    grid.current?.querySelector<HTMLButtonElement>(`[data-day="${cursor}"]`)?.focus();
  }, [cursor, placed]);

  useLayoutEffect(() => {
    if (chosenCount === 0) return;
    // With its text selected, so that typing replaces it.
    timeField.current?.focus();
    timeField.current?.select();
  }, [chosenCount]);

  // The keys move the focus along; the month buttons keep it (a second press goes on a month).
  const moveTo = (next: string) => {
    focusCursor.current = true;
    setCursor(next);
  };

  const choose = (next: string) => {
    setDay(next);
    setCursor(next);
    if (time.trim() === '') setTime(defaultDueTime(next));
    setChosenCount((n) => n + 1);
  };

  const chosen = dueOfDraft(day, time);
  const timeInvalid = time.trim() !== '' && parseDueTime(time) === null;

  const confirm = () => {
    if (chosen === null) return;
    // The day and time it opened on, unchanged, are the deadline the task has, to the millisecond
    // (shown to the minute): of a time that a fall-back day repeats, the draft would read the first.
    const unchanged = day === start.day && parseDueTime(time) === start.time;
    if (!unchanged && chosen !== due) onSet(chosen);
    onClose();
  };

  const onGridKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = stepDay(cursor, e.key);
    if (next === null) return;
    e.preventDefault();
    moveTo(next);
  };

  const weeks = monthWeeks(cursor);
  const shownMonth = cursor.slice(0, 7);

  return createPortal(
    // The row list follows the focus of its rows; the focus moving about in here is none of its
    // business, so focus events end at the popover.
    <div onFocus={(e) => e.stopPropagation()} onBlur={(e) => e.stopPropagation()}>
      <div className="fixed inset-0 z-[45]" onMouseDown={onClose} />
      <div
        ref={panel}
        role="dialog"
        aria-label="Deadline"
        style={{ top: position?.top ?? 0, left: position?.left ?? 0, width: WIDTH_PX }}
        className={`hairline fixed z-[45] rounded-xl bg-ink-900 p-2.5 text-xs text-ink-200 shadow-2xl ${placed ? 'visible' : 'invisible'}`}
      >
        <div className="mb-1.5 flex items-center justify-between">
          <button
            type="button"
            aria-label="Previous month"
            title="Previous month"
            disabled={stepDay(cursor, 'PageUp') === null}
            onClick={() => setCursor(stepDay(cursor, 'PageUp') ?? cursor)}
            className="rounded px-1.5 text-sm leading-5 text-ink-400 hover:bg-ink-800 hover:text-ink-100 disabled:opacity-30 disabled:hover:bg-transparent"
          >
            ‹
          </button>
          <span aria-live="polite" className="font-medium text-ink-100">
            {monthLabel(cursor)}
          </span>
          <button
            type="button"
            aria-label="Next month"
            title="Next month"
            disabled={stepDay(cursor, 'PageDown') === null}
            onClick={() => setCursor(stepDay(cursor, 'PageDown') ?? cursor)}
            className="rounded px-1.5 text-sm leading-5 text-ink-400 hover:bg-ink-800 hover:text-ink-100 disabled:opacity-30 disabled:hover:bg-transparent"
          >
            ›
          </button>
        </div>
        <div ref={grid} role="group" aria-label={monthLabel(cursor)} onKeyDown={onGridKey}>
          <div aria-hidden className="grid grid-cols-7 text-center text-[10px] text-ink-500">
            {weeks[0].map((d) => (
              <span key={d}>{weekdayLabel(d)}</span>
            ))}
          </div>
          {weeks.map((week) => (
            <div key={week[0]} className="grid grid-cols-7">
              {week.map((d) => {
                // Past the calendar's last day (or before its first) the page has empty cells.
                if (parseIsoDay(d) === null) return <span key={d} aria-hidden />;
                const picked = d === day;
                const outside = d.slice(0, 7) !== shownMonth;
                return (
                  <button
                    key={d}
                    type="button"
                    data-day={d}
                    tabIndex={d === cursor ? 0 : -1}
                    aria-label={dayLabel(d)}
                    aria-pressed={picked}
                    aria-current={d === today ? 'date' : undefined}
                    onClick={() => choose(d)}
                    className={
                      picked
                        ? 'tnum m-px h-7 rounded-md bg-accent font-semibold text-ink-950'
                        : d === today
                          ? 'tnum m-px h-7 rounded-md text-accent-glow ring-1 ring-inset ring-accent/60 hover:bg-ink-700'
                          : outside
                            ? 'tnum m-px h-7 rounded-md text-ink-500 hover:bg-ink-700'
                            : 'tnum m-px h-7 rounded-md text-ink-200 hover:bg-ink-700'
                    }
                  >
                    {Number(d.slice(8))}
                  </button>
                );
              })}
            </div>
          ))}
        </div>
        <label className="mt-2 flex items-center gap-2">
          <span className="text-ink-400">Time</span>
          <input
            ref={timeField}
            value={time}
            placeholder="HH:MM"
            aria-invalid={timeInvalid}
            onChange={(e) => setTime(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                confirm();
              }
            }}
            className={`tnum w-20 rounded-md bg-ink-900 px-1.5 py-0.5 text-ink-100 outline-none ring-1 ${
              timeInvalid ? 'ring-danger/70' : 'ring-ink-600 focus:ring-accent/60'
            }`}
          />
        </label>
        <p className="tnum mt-1.5 min-h-4 text-[11px] text-ink-400">
          {chosen !== null ? dueTooltip(chosen) : timeInvalid ? 'Type a time like 09:30' : 'Pick a day'}
        </p>
        <div className="mt-2 flex justify-end gap-1.5">
          <button
            type="button"
            onClick={onClose}
            className="rounded-md px-2 py-0.5 text-ink-300 hover:bg-ink-800 hover:text-ink-100"
          >
            Cancel
          </button>
          <button
            type="button"
            disabled={chosen === null}
            onClick={confirm}
            className="rounded-md bg-accent px-2.5 py-0.5 font-medium text-ink-950 hover:bg-accent-glow disabled:cursor-not-allowed disabled:opacity-40"
          >
            Set
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
