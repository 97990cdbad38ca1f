import { useMemo } from 'react';
import { coalesced, useHostEvent } from '../../lib/hostEvents';
import { usePainted } from '../../lib/paint';
import { useAppStore } from '../../store/app';
import { barPercent, bucketWeekday, dayTooltip, hoursText, summarize, totalHoursText } from './momentum';

// The week's focus as seven bars, with the tasks done and the busiest day.
export function MomentumPanel() {
  const momentum = useAppStore((s) => s.momentum);
  const { totalFocusMs, tasksDone, peakMs } = useMemo(() => summarize(momentum), [momentum]);

  // A task completed in another window counts here too. A completion in this window reloads the
  // week itself (the store's toggle).
  const reload = useMemo(() => coalesced(() => useAppStore.getState().refreshMomentum()), []);
  useHostEvent('task:changed', (e) => {
    if (!e.fromThisPage) reload();
  });
  // Weekday names are dates formatted for the locale: they come once the panel has been painted.
  const named = usePainted();

  if (momentum.length === 0) {
    return <p className="text-xs text-ink-500">Gathering signals…</p>;
  }
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-baseline justify-between text-xs">
        <span className="text-ink-400">Past 7 days</span>
        <span className="tnum font-semibold text-ink-100">{totalHoursText(totalFocusMs)}</span>
      </div>
      <div>
        <div className="flex h-10 items-end gap-[3px]" role="img" aria-label="Focus per day">
          {momentum.map((day) => (
            <div key={day.start_ms} title={named ? dayTooltip(day) : undefined} className="flex h-full flex-1 items-end">
              <div
                className="w-full rounded-[3px] bg-accent/60"
                style={{ height: `${barPercent(day.focus_ms, peakMs)}%` }}
              />
            </div>
          ))}
        </div>
        <div className="mt-1 flex gap-[3px]" aria-hidden>
          {momentum.map((day) => (
            <span key={day.start_ms} className="flex-1 truncate text-center text-[9px] leading-none text-ink-500">
              {named ? bucketWeekday(day.start_ms) : ''}
            </span>
          ))}
        </div>
      </div>
      <div className="tnum flex justify-between text-[11px] text-ink-400">
        <span>{tasksDone} tasks done</span>
        <span>peak {hoursText(peakMs, 1)}</span>
      </div>
      <p className="text-[11px] leading-snug text-ink-500">
        No pressure — focus accumulates. Missing a day doesn&apos;t reset anything.
      </p>
    </div>
  );
}
