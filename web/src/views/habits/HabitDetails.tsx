import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { api, logRejection } from '../../api';
import type { Habit, HabitEntry, HabitStats } from '../../api/types';
import { isoOfDate } from '../../lib/days';
import {
  BAR_WIDTH,
  HEAT_CELL,
  THIRTY_HEIGHT,
  WEEKDAY_HEIGHT,
  YEAR_HEIGHT,
  YEAR_WIDTH,
  doneDaysOfLastThirty,
  heatmapLayout,
  thirtyDayLayout,
  weekdayLayout,
  yearCells,
  yearCellsMarkup,
  yearSummaries,
  type YearSummary,
} from './charts';
import { effectiveTarget } from './rules';

const warn = logRejection('[HabitsPane]');

// The faint white of days without entry and of the target line disappears on the light theme's
// pale background; there they are drawn in a faint ink instead.
const LIGHT_EMPTY_CELL = '[[data-theme=light]_&]:fill-[rgba(20,30,60,0.07)]';
const LIGHT_TARGET_LINE = '[[data-theme=light]_&]:stroke-[rgba(20,30,60,0.25)]';

type ChartEntry = Pick<HabitEntry, 'day' | 'value' | 'skipped'>;

export interface HabitDetailsProps {
  habit: Habit;
  stats: HabitStats;
  heatFrom: string;
  today: string;
  // Counts the "habit:changed" events heard: each one loads the entries again.
  changes?: number;
}

// The expanded habit: the last twelve weeks, the figures and bars of the statistics, and one grid
// per year of the habit's life.
export function HabitDetails({ habit, stats, heatFrom, today, changes = 0 }: HabitDetailsProps) {
  const [recent, setRecent] = useState<HabitEntry[]>([]);
  const [all, setAll] = useState<HabitEntry[]>([]);
  // The yearly grids wait for the first answer (or failure) of their load: drawn empty first, their
  // thousands of cells would all be drawn a second time a moment later.
  const [allLoaded, setAllLoaded] = useState(false);
  const { id, created_ms: createdMs } = habit;

  useEffect(() => {
    let live = true;
    api.habitEntries({ habit_id: id, from_day: heatFrom, to_day: today }).then((list) => {
      if (live) setRecent(list);
    }, warn);
    api.habitEntries({ habit_id: id, from_day: isoOfDate(new Date(createdMs)), to_day: today }).then(
      (list) => {
        if (!live) return;
        setAll(list);
        setAllLoaded(true);
      },
      (e: unknown) => {
        warn(e);
        if (live) setAllLoaded(true);
      },
    );
    return () => {
      live = false;
    };
  }, [id, createdMs, heatFrom, today, changes]);

  const target = effectiveTarget(habit);
  const doneDays = useMemo(() => doneDaysOfLastThirty(recent, today, target), [recent, today, target]);

  return (
    <div className="border-t border-ink-700/60 px-5 pb-5 pt-4">
      <div className="grid grid-cols-1 gap-5 lg:grid-cols-[1fr_auto] lg:items-start">
        <HabitHeatmap entries={recent} first={heatFrom} last={today} target={target} color={habit.color} />
        <HabitStatsPanel stats={stats} color={habit.color} target={target} doneDays={doneDays} />
        <div className="lg:col-span-2">
          {allLoaded && <AllTimeHistory entries={all} habit={habit} today={today} target={target} />}
        </div>
      </div>
    </div>
  );
}

function Caption({ children }: { children: ReactNode }) {
  return <h4 className="mb-2 text-[10px] font-semibold uppercase tracking-wider text-ink-400">{children}</h4>;
}

export function HabitHeatmap({
  entries,
  first,
  last,
  target,
  color,
}: {
  entries: readonly ChartEntry[];
  first: string;
  last: string;
  target: number;
  color: string;
}) {
  const layout = useMemo(() => heatmapLayout(entries, first, last, target, color), [entries, first, last, target, color]);
  return (
    <section className="min-w-0">
      <Caption>Last 12 weeks</Caption>
      <div className="overflow-x-auto pb-1">
        <svg
          width={layout.width}
          height={layout.height}
          viewBox={`0 0 ${layout.width} ${layout.height}`}
          role="img"
          aria-label="Last 12 weeks"
          className="block"
        >
          {layout.cells.map((cell) => (
            <rect
              key={cell.day}
              data-day={cell.day}
              x={cell.x}
              y={cell.y}
              width={HEAT_CELL}
              height={HEAT_CELL}
              rx={2.5}
              fill={cell.fill}
              className={cell.empty ? LIGHT_EMPTY_CELL : undefined}
              stroke={cell.outline ?? undefined}
              strokeWidth={cell.outline ? 1.5 : undefined}
            >
              <title>{cell.title}</title>
            </rect>
          ))}
        </svg>
      </div>
    </section>
  );
}

export function StatTile({
  label,
  value,
  suffix,
  color,
}: {
  label: string;
  value: number;
  suffix?: string;
  color?: string;
}) {
  return (
    <div className="hairline rounded-lg bg-ink-800/50 px-2.5 py-2">
      <div className="text-[9.5px] uppercase tracking-[0.12em] text-ink-400">{label}</div>
      {/* Without a colour of its own the value takes the text colour (#ecf0f6 on the dark theme). */}
      <div className="tnum mt-0.5 text-[14px] font-semibold text-ink-100" style={color ? { color } : undefined}>
        {value}
        {suffix && <span className="ml-[2px] text-[10px] font-normal text-ink-400">{suffix}</span>}
      </div>
    </div>
  );
}

export function HabitStatsPanel({
  stats,
  color,
  target,
  doneDays,
}: {
  stats: HabitStats;
  color: string;
  target: number;
  doneDays?: ReadonlySet<number>;
}) {
  return (
    <section className="flex min-w-[268px] flex-col gap-3">
      <div className="grid grid-cols-4 gap-1.5">
        <StatTile
          label="Streak"
          value={stats.current_streak}
          suffix="d"
          color={stats.current_streak > 0 ? color : undefined}
        />
        <StatTile label="Best" value={stats.best_streak} suffix="d" />
        <StatTile label="30-day" value={Math.round(stats.completion_30d * 100)} suffix="%" />
        <StatTile label="Total" value={stats.total_completions} />
      </div>
      <ThirtyDayBars values={stats.sparkline_30d} target={target} color={color} doneDays={doneDays} />
      <WeekdayBars rates={stats.weekday_rate} color={color} />
    </section>
  );
}

function ChartBox({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div>
      <Caption>{title}</Caption>
      <div className="hairline rounded-lg bg-ink-800/40 p-1.5">{children}</div>
    </div>
  );
}

export function ThirtyDayBars({
  values,
  target,
  color,
  doneDays,
}: {
  values: readonly number[];
  target: number;
  color: string;
  doneDays?: ReadonlySet<number>;
}) {
  const layout = thirtyDayLayout(values, target, color, doneDays);
  return (
    <ChartBox title="Last 30 days">
      <svg width={BAR_WIDTH} height={THIRTY_HEIGHT} viewBox={`0 0 ${BAR_WIDTH} ${THIRTY_HEIGHT}`} role="img" aria-label="Last 30 days" className="block">
        {layout.targetY !== null && (
          <line
            data-target-line=""
            x1={0}
            x2={BAR_WIDTH}
            y1={layout.targetY}
            y2={layout.targetY}
            stroke="rgba(255,255,255,0.15)"
            strokeDasharray="2 3"
            className={LIGHT_TARGET_LINE}
          />
        )}
        {layout.bars.map((bar, i) => (
          <rect key={i} x={bar.x} y={bar.y} width={bar.width} height={bar.height} rx={1.5} fill={bar.fill} />
        ))}
      </svg>
    </ChartBox>
  );
}

export function WeekdayBars({ rates, color }: { rates: readonly number[]; color: string }) {
  const bars = weekdayLayout(rates, color);
  return (
    <ChartBox title="By weekday">
      <svg width={BAR_WIDTH} height={WEEKDAY_HEIGHT} viewBox={`0 0 ${BAR_WIDTH} ${WEEKDAY_HEIGHT}`} role="img" aria-label="By weekday" className="block">
        {bars.map((bar, a) => (
          <g key={a}>
            <rect x={bar.x} y={bar.y} width={bar.width} height={bar.height} rx={2} fill={bar.fill} />
            <text x={bar.letterX} y={49} fontSize={9} fill="#7a8494" textAnchor="middle">
              {bar.letter}
            </text>
          </g>
        ))}
      </svg>
    </ChartBox>
  );
}

export function AllTimeHistory({
  entries,
  habit,
  today,
  target,
}: {
  entries: readonly ChartEntry[];
  habit: Pick<Habit, 'created_ms' | 'color'>;
  today: string;
  target: number;
}) {
  const years = useMemo(() => yearSummaries(entries, habit, today, target), [entries, habit, today, target]);
  if (years.length === 0) return null;
  return (
    <section>
      <Caption>All-time history</Caption>
      <div className="flex flex-col gap-2">
        {years.map((summary) => (
          <YearGrid key={summary.year} summary={summary} target={target} color={habit.color} />
        ))}
      </div>
    </section>
  );
}

export function YearGrid({ summary, target, color }: { summary: YearSummary; target: number; color: string }) {
  const cells = useMemo(() => yearCellsMarkup(yearCells(summary, target, color), LIGHT_EMPTY_CELL), [summary, target, color]);
  return (
    <div className="hairline rounded-lg bg-ink-800/40 p-2.5" data-year={summary.year}>
      <div className="mb-2 flex items-baseline justify-between">
        <span className="tnum text-[12px] font-semibold text-ink-200">{summary.year}</span>
        <span className="tnum text-[11px]">
          <span className="font-semibold" style={{ color }}>
            {summary.percent}%
          </span>
          <span className="text-ink-500"> · {summary.done} done</span>
        </span>
      </div>
      <div className="overflow-x-auto">
        <svg
          width={YEAR_WIDTH}
          height={YEAR_HEIGHT}
          viewBox={`0 0 ${YEAR_WIDTH} ${YEAR_HEIGHT}`}
          role="img"
          aria-label={`${summary.year}`}
          className="block"
          dangerouslySetInnerHTML={{ __html: cells }}
        />
      </div>
    </div>
  );
}
