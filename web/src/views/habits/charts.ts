// The geometry and colours of the habit charts, computed from the day entries and statistics so
// the components only draw them. Days are local calendar days ("YYYY-MM-DD") stepped through
// lib/days, never by adding milliseconds.
import type { Habit, HabitEntry } from '../../api/types';
import { hexToRgba } from '../../lib/color';
import { addDays, dayOfYear, daysFromTo, daysInYear, isoOfDate, mondayIndexOf } from '../../lib/days';
import { alphaOf, entryDone, fillRatio, numberText } from './rules';

type DayEntry = Pick<HabitEntry, 'day' | 'value' | 'skipped'>;

export const TRANSPARENT = 'transparent';
export const SKIPPED_FILL = 'rgba(167,175,190,0.18)';
export const ZERO_FILL = 'rgba(232,125,125,0.14)';
export const HEAT_EMPTY_FILL = 'rgba(255,255,255,0.035)';
export const YEAR_EMPTY_FILL = 'rgba(255,255,255,0.04)';

export function entriesByDay<E extends DayEntry>(entries: readonly E[]): Map<string, E> {
  const byDay = new Map<string, E>();
  for (const entry of entries) byDay.set(entry.day, entry);
  return byDay;
}

// The fill of one day of the heat map or of a yearly grid; the two differ only in the colour of a
// day without entry and in how strongly a logged day is tinted.
function dayFill(
  entry: DayEntry | undefined,
  target: number,
  color: string,
  look: { empty: string; base: number; range: number },
): string {
  if (!entry) return look.empty;
  if (entry.skipped) return SKIPPED_FILL;
  const ratio = fillRatio(entry, target);
  if (ratio <= 0) return ZERO_FILL;
  return hexToRgba(color, alphaOf(look.base + look.range * ratio));
}

export function heatFill(entry: DayEntry | undefined, target: number, color: string): string {
  return dayFill(entry, target, color, { empty: HEAT_EMPTY_FILL, base: 0.22, range: 0.68 });
}

export function yearFill(entry: DayEntry | undefined, target: number, color: string): string {
  return dayFill(entry, target, color, { empty: YEAR_EMPTY_FILL, base: 0.25, range: 0.65 });
}

// What the tooltip of a day says after the day itself.
export function dayTooltipSuffix(entry: DayEntry | undefined, target: number): string {
  if (!entry) return ' · no entry';
  if (entry.skipped) return ' · skipped';
  if (entryDone(entry, target)) return ` · done (${numberText(entry.value)})`;
  return ` · ${numberText(entry.value)} / ${numberText(target)}`;
}

// ---- 12-week heat map ----

export const HEAT_CELL = 12;
export const HEAT_STEP = 15;
export const HEAT_HEIGHT = 7 * HEAT_STEP + 16;

export interface HeatCell {
  day: string;
  // A day without entry (its fill is meant for a dark background).
  empty: boolean;
  column: number;
  row: number;
  x: number;
  y: number;
  fill: string;
  title: string;
  // Only the last day (today) is outlined.
  outline: string | null;
}

export interface HeatmapLayout {
  columns: number;
  width: number;
  height: number;
  cells: HeatCell[];
}

// Weeks as columns, Monday at the top: the first column starts at the first day's weekday, the
// last one is filled up with empty cells (which are not drawn: they are transparent).
export function heatmapLayout(
  entries: readonly DayEntry[],
  first: string,
  last: string,
  target: number,
  color: string,
): HeatmapLayout {
  const byDay = entriesByDay(entries);
  const days = daysFromTo(first, last);
  const lead = days.length > 0 ? mondayIndexOf(first) : 0;
  const columns = Math.ceil((lead + days.length) / 7);
  const cells = days.map((day, i): HeatCell => {
    const slot = lead + i;
    const column = Math.floor(slot / 7);
    const row = slot % 7;
    const entry = byDay.get(day);
    return {
      day,
      column,
      row,
      x: column * HEAT_STEP,
      y: row * HEAT_STEP,
      fill: heatFill(entry, target, color),
      empty: entry === undefined,
      title: day + dayTooltipSuffix(entry, target),
      outline: i === days.length - 1 ? hexToRgba(color, 0.95) : null,
    };
  });
  return { columns, width: columns * HEAT_STEP, height: HEAT_HEIGHT, cells };
}

// ---- statistic bars ----

export const BAR_WIDTH = 256;
export const BAR_AREA = 38;
export const THIRTY_HEIGHT = 38;
export const WEEKDAY_HEIGHT = 51;

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  fill: string;
}

export interface ThirtyDayLayout {
  scale: number;
  slot: number;
  // The dashed line of the target, when the target is above 0.
  targetY: number | null;
  bars: Bar[];
}

// The last thirty days' values as bars, oldest first. A bar is drawn in the full colour when its
// day is done: for a target above 0 its value reaches the target; for a target of 0 or less the
// values cannot tell a logged 0 from no entry, so `doneDays` (positions of days known to be done,
// oldest 0) adds those, and any value above 0 is done.
export function thirtyDayLayout(
  values: readonly number[],
  target: number,
  color: string,
  doneDays: ReadonlySet<number> = new Set(),
): ThirtyDayLayout {
  const scale = Math.max(target, ...values, 1);
  const slot = BAR_WIDTH / Math.max(values.length, 1);
  const targetY = target > 0 ? BAR_AREA - (target / scale) * BAR_AREA + 0.5 : null;
  const bars = values.map((v, i): Bar => {
    const height = Math.max(2, (v / scale) * BAR_AREA);
    const done = target > 0 ? v >= target : v > 0 || doneDays.has(i);
    return {
      x: i * slot + 1,
      y: BAR_AREA - height,
      width: Math.max(1.5, slot - 2),
      height,
      fill: done ? color : hexToRgba(color, 0.22),
    };
  });
  return { scale, slot, targetY, bars };
}

export const WEEKDAY_LETTERS = ['M', 'T', 'W', 'T', 'F', 'S', 'S'] as const;

export interface WeekdayBar extends Bar {
  letter: string;
  letterX: number;
}

export function weekdayLayout(rates: readonly number[], color: string): WeekdayBar[] {
  const slot = BAR_WIDTH / 7;
  return WEEKDAY_LETTERS.map((letter, a): WeekdayBar => {
    const raw = rates[a];
    const r = typeof raw === 'number' && Number.isFinite(raw) ? raw : 0;
    const height = Math.max(2, r * BAR_AREA);
    return {
      x: a * slot + 3,
      y: BAR_AREA - height,
      width: slot - 6,
      height,
      fill: hexToRgba(color, alphaOf(0.25 + 0.6 * r)),
      letter,
      letterX: a * slot + slot / 2,
    };
  });
}

// Positions (oldest 0, today 29) of the last thirty days that the entries show done.
export function doneDaysOfLastThirty(
  entries: readonly DayEntry[],
  today: string,
  target: number,
  count = 30,
): Set<number> {
  const done = new Set<number>();
  const byDay = entriesByDay(entries);
  for (let i = 0; i < count; i++) {
    if (entryDone(byDay.get(addDays(today, i - (count - 1))), target)) done.add(i);
  }
  return done;
}

// ---- all-time history ----

export const YEAR_CELL = 7;
export const YEAR_STEP = 9;
export const YEAR_COLUMNS = 53;
export const YEAR_WIDTH = YEAR_COLUMNS * YEAR_STEP;
export const YEAR_HEIGHT = 7 * YEAR_STEP;

export interface YearSummary {
  year: number;
  entries: DayEntry[];
  done: number;
  // Day numbers of the year (1 for 1 January) that the habit has lived through.
  first: number;
  last: number;
  span: number;
  percent: number;
}

function pad4(year: number): string {
  return String(year).padStart(4, '0');
}

// One summary per year from the current year down to the year the habit was created, newest
// first; none when the habit was created after the current year.
export function yearSummaries(
  entries: readonly DayEntry[],
  habit: Pick<Habit, 'created_ms'>,
  today: string,
  target: number,
): YearSummary[] {
  const byYear = new Map<number, DayEntry[]>();
  for (const entry of entries) {
    const year = Number(entry.day.slice(0, 4));
    const list = byYear.get(year);
    if (list) list.push(entry);
    else byYear.set(year, [entry]);
  }
  const createdDay = isoOfDate(new Date(habit.created_ms));
  const creationYear = Number(createdDay.slice(0, 4));
  const currentYear = Number(today.slice(0, 4));
  const years: YearSummary[] = [];
  for (let year = currentYear; year >= creationYear; year--) {
    const own = byYear.get(year) ?? [];
    const done = own.filter((e) => entryDone(e, target)).length;
    const first = year === creationYear ? dayOfYear(createdDay) : 1;
    const last = year === currentYear ? dayOfYear(today) : daysInYear(year);
    const span = Math.max(1, last - first + 1);
    years.push({ year, entries: own, done, first, last, span, percent: Math.round((done / span) * 100) });
  }
  return years;
}

export interface YearCell {
  n: number;
  day: string;
  // A day of the span without entry (its fill is meant for a dark background).
  empty: boolean;
  x: number;
  y: number;
  fill: string;
}

// Day n of the year sits in column floor((n-1)/7), row (n-1) mod 7: runs of seven days down each
// column that do not follow the weekdays.
export function yearCells(summary: YearSummary, target: number, color: string): YearCell[] {
  const byDay = entriesByDay(summary.entries);
  const days = daysFromTo(`${pad4(summary.year)}-01-01`, `${pad4(summary.year)}-12-31`);
  const cells: YearCell[] = [];
  for (let n = 1; n <= days.length; n++) {
    const day = days[n - 1];
    const inSpan = n >= summary.first && n <= summary.last;
    const entry = inSpan ? byDay.get(day) : undefined;
    cells.push({
      n,
      day,
      empty: inSpan && entry === undefined,
      x: Math.floor((n - 1) / 7) * YEAR_STEP,
      y: ((n - 1) % 7) * YEAR_STEP,
      fill: inSpan ? yearFill(entry, target, color) : TRANSPARENT,
    });
  }
  return cells;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '"': '&quot;', '<': '&lt;', '>': '&gt;' };
const escapeAttribute = (text: string) => text.replace(/[&"<>]/g, (c) => ESCAPES[c]);

// A yearly grid's cells as SVG markup, the rectangles a YearGrid draws (`emptyClass` on days of
// the span without entry): the engine reads a year's hundreds of cells from one text much faster
// than it takes them one element and attribute at a time.
export function yearCellsMarkup(cells: readonly YearCell[], emptyClass: string): string {
  const empty = ` class="${escapeAttribute(emptyClass)}"`;
  let markup = '';
  for (const cell of cells) {
    markup +=
      `<rect data-day="${escapeAttribute(cell.day)}" x="${cell.x}" y="${cell.y}" width="${YEAR_CELL}" ` +
      `height="${YEAR_CELL}" rx="1.5" fill="${escapeAttribute(cell.fill)}"${cell.empty ? empty : ''}/>`;
  }
  return markup;
}
