import { useEffect, useState } from 'react';
import { api, logRejection, type Timer } from '../../api';
import { formatDuration } from '../../lib/format';
import { WidgetFrame } from './WidgetFrame';
import { Glyph } from '../../lib/icons';

export const TIMER_POLL_MS = 250;
const DEFAULT_COLOR = '#7c9cff';

// The timer the widget shows: the first running one, else the first paused one, else the first.
export function pickWidgetTimer(timers: readonly Timer[]): Timer | null {
  return (
    timers.find((t) => t.status === 'running') ??
    timers.find((t) => t.status === 'paused') ??
    timers[0] ??
    null
  );
}

// Reset, then start; a failure of either ends the restart without a word.
async function restart(timer: Timer): Promise<void> {
  try {
    await api.timerReset(timer.id);
    await api.timerStart(timer.id);
  } catch {
    // The next tick shows the real state.
  }
}

// Pause, resume, start or restart, as the timer's status asks.
function primaryAction(timer: Timer): Promise<unknown> {
  switch (timer.status) {
    case 'running':
      return api.timerPause(timer.id);
    case 'paused':
      return api.timerResume(timer.id);
    case 'idle':
      return api.timerStart(timer.id);
    default:
      return restart(timer);
  }
}

const run = (timer: Timer) => {
  // A failed pause, resume or start is not shown: the next tick shows what happened.
  primaryAction(timer).catch(logRejection('[TimerWidget]'));
};

export function TimerWidget() {
  const [timers, setTimers] = useState<Timer[]>([]);

  // The widget's own tick, which also completes due timers while the main window is gone.
  useEffect(() => {
    let live = true;
    const tick = () => {
      api.timerTick().then(
        (result) => {
          if (live) setTimers(result.timers);
        },
        () => {},
      );
    };
    tick();
    const interval = setInterval(tick, TIMER_POLL_MS);
    return () => {
      live = false;
      clearInterval(interval);
    };
  }, []);

  const timer = pickWidgetTimer(timers);
  const color = timer?.color ?? DEFAULT_COLOR;

  return (
    <WidgetFrame
      title="Orvix timer"
      extra={
        <span
          aria-hidden="true"
          data-testid="timer-disc"
          className="mr-1 inline-block h-2 w-2 rounded-full"
          style={{ backgroundColor: color, boxShadow: `0 0 8px ${color}` }}
        />
      }
    >
      <button
        type="button"
        disabled={!timer}
        onClick={() => timer && run(timer)}
        className="flex min-h-0 flex-1 flex-col items-center justify-center gap-1.5 px-3 outline-none transition-colors enabled:hover:bg-ink-900/60 disabled:cursor-default"
      >
        {timer ? (
          <>
            <div className="flex items-center gap-3">
              <span
                aria-hidden="true"
                className="h-7 w-1 rounded-full"
                style={{ backgroundColor: timer.color }}
              />
              <span className="tnum text-[30px] font-semibold leading-none tracking-tight text-ink-100">
                {formatDuration(timer.remaining_ms)}
              </span>
            </div>
            <span className="max-w-full truncate text-[11px] text-ink-400">
              {timer.name} · {timer.status}
              {timer.status === 'completed' ? ' — click to restart' : ''}
            </span>
          </>
        ) : (
          <span className="text-xs text-ink-500">No timer</span>
        )}
      </button>
      {timer && (
        <footer className="flex h-8 shrink-0 items-center justify-center gap-5 border-t border-ink-800 text-[10px] font-semibold uppercase tracking-[0.14em]">
          {timer.status === 'running' ? (
            <button
              type="button"
              title="Pause"
              onClick={() => run(timer)}
              className="text-ink-300 transition-colors hover:text-ink-100"
            >
              <Glyph glyph="⏸" /> Pause
            </button>
          ) : (
            <button
              type="button"
              title="Start / resume"
              onClick={() => run(timer)}
              className="text-accent transition-colors hover:text-accent-glow"
            >
              <Glyph glyph="▶" /> Start
            </button>
          )}
          <button
            type="button"
            title="Restart this timer from the top"
            onClick={() => void restart(timer)}
            className="text-ink-400 transition-colors hover:text-ink-100"
          >
            <Glyph glyph="↻" /> Restart
          </button>
        </footer>
      )}
    </WidgetFrame>
  );
}
