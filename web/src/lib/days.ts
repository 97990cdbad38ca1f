// Calendar days of the user's local calendar, written "YYYY-MM-DD", of the years 0 to 9999. Every
// step from one day to another and every difference is counted on UTC days (which have no
// daylight-saving changes), so a daylight-saving change never repeats or skips a day. A bare "YYYY-MM-DD" is never
// handed to the Date parser, which would read it as UTC midnight.

export interface DayParts {
  y: number;
  m: number; // 1-12
  d: number; // 1-31
}

const two = (n: number) => String(n).padStart(2, '0');

// The UTC midnight of a day given by its year, month (0-11) and day of the month, either of which
// may run over into the next or previous months and years. Date.UTC itself reads the years 0 to 99
// as 1900 to 1999.
function utcDay(y: number, m0: number, d: number): Date {
  const date = new Date(0);
  date.setUTCFullYear(y, m0, d);
  return date;
}

// "YYYY-MM-DD" of a year, a month (1-12) and a day of the month.
function isoOf(y: number, m: number, d: number): string {
  return `${String(y).padStart(4, '0')}-${two(m)}-${two(d)}`;
}

// The day of a point in time, read in local time.
export function isoOfDate(date: Date): string {
  return isoOf(date.getFullYear(), date.getMonth() + 1, date.getDate());
}

// Today's local calendar day. Callers compute it when they use it (a page may live for days).
export function todayIso(now: Date = new Date()): string {
  return isoOfDate(now);
}

// Today as the locale's short month and numeric day ("Dec 16").
export function todayShortLabel(now: Date = new Date(), locale?: string): string {
  return now.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

// Reads "YYYY-MM-DD"; null when the text is not a real calendar day.
export function parseIsoDay(text: string): DayParts | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const y = Number(match[1]);
  const m = Number(match[2]);
  const d = Number(match[3]);
  const check = utcDay(y, m - 1, d);
  if (check.getUTCFullYear() !== y || check.getUTCMonth() !== m - 1 || check.getUTCDate() !== d) {
    return null;
  }
  return { y, m, d };
}

// The day of a UTC midnight (the arithmetic below counts calendar days in UTC, which has no
// daylight-saving changes).
function isoOfUtc(date: Date): string {
  return isoOf(date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate());
}

function partsOrThrow(day: string): DayParts {
  const parts = parseIsoDay(day);
  if (!parts) throw new RangeError(`not a calendar day: ${JSON.stringify(day)}`);
  return parts;
}

// Local midnight of the day (for locale formatting); null for a text that is not a day.
export function dateOfIso(day: string): Date | null {
  const parts = parseIsoDay(day);
  if (!parts) return null;
  const date = new Date(parts.y, parts.m - 1, parts.d);
  // Years 0-99 are read by the Date constructor as 1900-1999.
  date.setFullYear(parts.y);
  return date;
}

// The day `n` calendar days after `day` (before it when n is negative).
export function addDays(day: string, n: number): string {
  const { y, m, d } = partsOrThrow(day);
  return isoOfUtc(utcDay(y, m - 1, d + n));
}

// Whole calendar days from `from` to `to` (negative when `to` comes first).
export function daysBetween(from: string, to: string): number {
  const a = partsOrThrow(from);
  const b = partsOrThrow(to);
  return Math.round((utcDay(b.y, b.m - 1, b.d).getTime() - utcDay(a.y, a.m - 1, a.d).getTime()) / 86_400_000);
}

// The weekday of a day: 0 for Sunday to 6 for Saturday.
export function weekdayOf(day: string): number {
  const { y, m, d } = partsOrThrow(day);
  return utcDay(y, m - 1, d).getUTCDay();
}

// The weekday counted from Monday: 0 for Monday to 6 for Sunday.
export function mondayIndexOf(day: string): number {
  return (weekdayOf(day) + 6) % 7;
}

// Day of the year, 1 for 1 January.
export function dayOfYear(day: string): number {
  const { y } = partsOrThrow(day);
  return daysBetween(isoOf(y, 1, 1), day) + 1;
}

// The number of days of a year of the Gregorian calendar.
export function daysInYear(year: number): number {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 366 : 365;
}

const MONTH_LENGTHS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// The number of days of month `m` (1-12) of year `y`.
function monthLength(y: number, m: number): number {
  return m === 2 && daysInYear(y) === 366 ? 29 : MONTH_LENGTHS[m - 1];
}

// Every day from `from` to `to`, both included, oldest first (empty when `to` comes first). The
// days are counted on from the first one's parts, not each made through a date of its own: a
// habit's yearly grids ask for thousands.
export function daysFromTo(from: string, to: string): string[] {
  const count = daysBetween(from, to);
  const days: string[] = [];
  let { y, m, d } = partsOrThrow(from);
  for (let k = 0; k <= count; k++) {
    days.push(isoOf(y, m, d));
    if (++d > monthLength(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        y++;
      }
    }
  }
  return days;
}

// The day `n` months after `day` (before it when n is negative), on the same day of the month or,
// when that month is shorter, on its last day (31 January + 1 month is 28 or 29 February).
export function addMonths(day: string, n: number): string {
  const { y, m, d } = partsOrThrow(day);
  const first = utcDay(y, m - 1 + n, 1);
  const last = utcDay(first.getUTCFullYear(), first.getUTCMonth() + 1, 0).getUTCDate();
  return isoOfUtc(utcDay(first.getUTCFullYear(), first.getUTCMonth(), Math.min(d, last)));
}

// The calendar page of the month holding `day`: six weeks of seven days, each week from Monday to
// Sunday, starting with the week of the month's first day (so the days before it and after the
// month's last day are days of the months around it).
export function monthWeeks(day: string): string[][] {
  const { y, m } = partsOrThrow(day);
  const first = isoOf(y, m, 1);
  const start = addDays(first, -mondayIndexOf(first));
  return Array.from({ length: 6 }, (_, w) => Array.from({ length: 7 }, (_, k) => addDays(start, w * 7 + k)));
}
