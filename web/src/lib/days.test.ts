import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../test/zone';
import { addDays, addMonths, dateOfIso, dayOfYear, daysBetween, daysFromTo, mondayIndexOf, monthWeeks, parseIsoDay, todayIso, weekdayOf } from './days';

const setZone = useTimeZone();

// One zone west of UTC, one east, and one with daylight saving near its change.
const ZONES = ['America/Los_Angeles', 'Australia/Sydney', 'Europe/Berlin'];

describe.each(ZONES)('calendar days in %s', (tz) => {
  it('steps across daylight-saving changes without repeating or skipping a day', () => {
    setZone(tz);
    expect(daysFromTo('2024-10-25', '2024-10-29')).toEqual([
      '2024-10-25', '2024-10-26', '2024-10-27', '2024-10-28', '2024-10-29',
    ]);
    expect(daysFromTo('2024-03-30', '2024-04-01')).toEqual(['2024-03-30', '2024-03-31', '2024-04-01']);
    expect(daysBetween('2024-01-01', '2024-12-31')).toBe(365);
    expect(addDays('2024-03-31', -1)).toBe('2024-03-30');
    expect(addDays('2023-12-31', 1)).toBe('2024-01-01');
    expect(dayOfYear('2024-12-31')).toBe(366);
    expect(dayOfYear('2023-12-31')).toBe(365);
  });

  it.each([
    ['1899-12-25', '1901-03-05'],
    ['1999-12-01', '2001-03-01'],
    ['2023-12-30', '2024-03-02'],
    ['0003-12-31', '0004-03-01'],
  ])('lists the days from %s to %s as one-day steps do, over leap days and centuries', (from, to) => {
    setZone(tz);
    const steps = Array.from({ length: daysBetween(from, to) + 1 }, (_, k) => addDays(from, k));
    expect(daysFromTo(from, to)).toEqual(steps);
  });

  it('lays out a month page of six Monday-to-Sunday weeks over a daylight-saving change', () => {
    setZone(tz);
    // October 2024 begins on a Tuesday; Europe's clocks go back on the 27th, Sydney's forward on
    // the 6th.
    const weeks = monthWeeks('2024-10-27');
    expect(weeks).toHaveLength(6);
    expect(weeks[0]).toEqual(['2024-09-30', '2024-10-01', '2024-10-02', '2024-10-03', '2024-10-04', '2024-10-05', '2024-10-06']);
    expect(weeks[4]).toEqual(['2024-10-28', '2024-10-29', '2024-10-30', '2024-10-31', '2024-11-01', '2024-11-02', '2024-11-03']);
    expect(weeks.flat()).toEqual(daysFromTo('2024-09-30', '2024-11-10'));
    // A month that begins on a Monday starts its page with its first day.
    expect(monthWeeks('2027-02-14')[0][0]).toBe('2027-02-01');
  });

  it("reads today from the local calendar, not UTC's", () => {
    setZone(tz);
    // 23:30 local on 27 October is still the 27th here, whatever the UTC day.
    const late = new Date(2024, 9, 27, 23, 30);
    expect(todayIso(late)).toBe('2024-10-27');
    const early = new Date(2024, 9, 27, 0, 15);
    expect(todayIso(early)).toBe('2024-10-27');
    expect(dateOfIso('2024-10-27')?.getDate()).toBe(27);
  });
});

describe('month steps', () => {
  it.each([
    ['2026-12-16', 1, '2027-01-16'],
    ['2027-01-31', 1, '2027-02-28'],
    ['2024-01-31', 1, '2024-02-29'],
    ['2024-03-31', -1, '2024-02-29'],
    ['2026-01-15', -1, '2025-12-15'],
    ['2026-05-31', 13, '2027-06-30'],
  ])('%s and %i months is %s', (day, n, expected) => {
    expect(addMonths(day, n)).toBe(expected);
  });
});

describe('day texts', () => {
  it.each([
    ['2024-02-29', { y: 2024, m: 2, d: 29 }],
    ['2023-02-29', null],
    ['2024-13-01', null],
    ['2024-1-01', null],
    ['', null],
  ])('parseIsoDay(%j)', (text, parts) => {
    expect(parseIsoDay(text)).toEqual(parts);
  });

  it('names weekdays from the day itself', () => {
    expect(weekdayOf('2026-12-13')).toBe(0); // a Sunday
    expect(mondayIndexOf('2026-12-13')).toBe(6);
    expect(mondayIndexOf('2026-12-14')).toBe(0);
  });

  // The Date constructor and Date.UTC read the years 0 to 99 as 1900 to 1999.
  it.each([
    ['parseIsoDay', () => parseIsoDay('0050-03-01'), { y: 50, m: 3, d: 1 }],
    ['parseIsoDay of a day only a leap year has', () => parseIsoDay('0004-02-29'), { y: 4, m: 2, d: 29 }],
    ['addDays', () => addDays('0099-12-31', 1), '0100-01-01'],
    ['addDays back into the year 0', () => addDays('0001-01-01', -1), '0000-12-31'],
    ['addMonths', () => addMonths('0050-01-31', 1), '0050-02-28'],
    ['daysBetween', () => daysBetween('0050-01-01', '0051-01-01'), 365],
    // The calendar repeats every 400 years.
    ['weekdayOf', () => weekdayOf('0050-03-01'), weekdayOf('2450-03-01')],
    ['monthWeeks', () => monthWeeks('0050-03-15')[0][0], monthWeeks('2450-03-15')[0][0].replace('2450', '0050')],
    ['the calendar\'s last day', () => addDays('9999-12-30', 1), '9999-12-31'],
  ])('the first hundred years and the last day: %s', (_, compute, expected) => {
    expect(compute()).toEqual(expected);
  });

  it('refuses a text that is not a day instead of computing garbage', () => {
    expect(() => addDays('2024-02-30', 1)).toThrow(RangeError);
    expect(daysFromTo('2024-01-03', '2024-01-01')).toEqual([]);
  });
});
