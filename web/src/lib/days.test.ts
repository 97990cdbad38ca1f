import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../test/zone';
import { addDays, dateOfIso, dayOfYear, daysBetween, daysFromTo, mondayIndexOf, parseIsoDay, todayIso, weekdayOf } from './days';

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

  it('refuses a text that is not a day instead of computing garbage', () => {
    expect(() => addDays('2024-02-30', 1)).toThrow(RangeError);
    expect(daysFromTo('2024-01-03', '2024-01-01')).toEqual([]);
  });
});
