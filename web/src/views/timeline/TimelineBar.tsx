import { startTransition, useEffect, useMemo, useRef, useState } from 'react';
import { api, type OrvixEvent } from '../../api';
import { eventDetail, eventWhen, kindClass, payloadSummary, shortKind } from './timeline';

export const TIMELINE_POLL_MS = 3_000;
export const TIMELINE_LIMIT = 200;
export const STRIP_SIZE = 60;

// A chip's tooltip: the kind and the local time of day, as `toLocaleTimeString()` gives it. One
// formatter serves all chips of a drawing (making one per chip was most of the strip's cost).
function chipTitle(event: OrvixEvent, time: Intl.DateTimeFormat): string {
  return `${event.kind} · ${time.format(event.ts_ms)}`;
}

// The footer of the main window: the latest events as chips, and a scrub control that steps
// back through them.
export function TimelineBar() {
  const [events, setEvents] = useState<OrvixEvent[]>([]);
  // null: follow the newest event.
  const [scrub, setScrub] = useState<number | null>(null);
  const stripRef = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let live = true;
    const poll = () => {
      api.eventsRecent(TIMELINE_LIMIT).then(
        (newestFirst) => {
          // The strip is drawn when the window has time: at start-up the other regions' lists
          // come first.
          if (live) startTransition(() => setEvents([...newestFirst].reverse()));
        },
        () => {},
      );
    };
    poll();
    const id = window.setInterval(poll, TIMELINE_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(id);
    };
  }, []);

  const last = Math.max(0, events.length - 1);
  const position = scrub ?? last;
  const selectedEvent: OrvixEvent | undefined = events[position];
  const scrubbed = scrub !== null && scrub !== last;
  const strip = useMemo(() => events.slice(-STRIP_SIZE), [events]);
  // Made only once there are chips: the page's first date formatter sets the time-zone data up,
  // which the first drawing of the window need not wait for.
  const time = useMemo(
    () =>
      events.length === 0
        ? null
        : new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' }),
    [events],
  );

  // While following, the newest chip stays in view.
  useEffect(() => {
    const el = stripRef.current;
    if (el && scrub === null) el.scrollLeft = el.scrollWidth;
  }, [strip, scrub]);

  const follow = () => setScrub(null);

  return (
    <div className="glass glass-on-ground flex flex-col gap-1.5 rounded-xl px-3 py-2">
      <div className="flex items-center gap-3">
        <span className="shrink-0 text-[10px] font-semibold uppercase tracking-wider text-ink-400">Timeline</span>
        <div
          ref={stripRef}
          className="flex min-w-0 flex-1 items-center gap-1 overflow-x-auto whitespace-nowrap py-0.5 [scrollbar-width:none]"
        >
          {time === null ? (
            <span className="text-xs text-ink-500">Your day will replay here as you work.</span>
          ) : (
            strip.map((event) => (
              <span
                key={event.id}
                title={chipTitle(event, time)}
                className={
                  event === selectedEvent
                    ? `shrink-0 rounded-md px-1.5 py-0.5 font-mono text-[10px] ring-1 ring-accent ${kindClass(event.kind)}`
                    : `shrink-0 rounded-md px-1.5 py-0.5 font-mono text-[10px] ${kindClass(event.kind)}`
                }
              >
                {shortKind(event.kind)}
              </span>
            ))
          )}
        </div>
        <span className="tnum shrink-0 text-[11px] text-ink-400">{events.length} events</span>
      </div>
      {events.length >= 2 && (
        <div className="flex items-center gap-3">
          <input
            type="range"
            min={0}
            max={last}
            step={1}
            value={position}
            aria-label="Scrub timeline"
            onChange={(e) => {
              const next = Number(e.target.value);
              setScrub(next === last ? null : next);
            }}
            onDoubleClick={follow}
            className="h-1 min-w-0 flex-1 cursor-pointer accent-[rgb(var(--accent))]"
          />
          <span
            title={selectedEvent ? eventDetail(selectedEvent) : undefined}
            className="w-[220px] shrink-0 truncate text-right font-mono text-[10px] text-ink-300"
            data-testid="timeline-detail"
          >
            {selectedEvent
              ? `${shortKind(selectedEvent.kind)} · ${eventWhen(selectedEvent.ts_ms)} · ${payloadSummary(selectedEvent.payload)}`
              : '—'}
          </span>
          <button
            type="button"
            title="Jump to now"
            onClick={follow}
            disabled={!scrubbed}
            className={
              scrubbed
                ? 'shrink-0 rounded-md border border-accent/40 bg-accent/15 px-2 py-0.5 text-[11px] text-accent-glow'
                : 'hairline shrink-0 cursor-default rounded-md px-2 py-0.5 text-[11px] text-ink-500 opacity-60'
            }
          >
            now
          </button>
        </div>
      )}
    </div>
  );
}
