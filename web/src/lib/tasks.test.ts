import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../test/zone';
import { dueTone, formatDueLabel, fromDateTimeLocal, nextPriority, toDateTimeLocal } from './tasks';

const setZone = useTimeZone();

const MIN = 60_000;
const HOUR = 60 * MIN;

it.each([
  ['high', 'med'],
  ['med', 'low'],
  ['low', 'high'],
  ['urgent', 'high'],
])('nextPriority(%s) is %s', (now, next) => {
  expect(nextPriority(now)).toBe(next);
});

describe.each(['America/New_York', 'Asia/Tokyo'])('deadlines in %s', (tz) => {
  // 16 December 2026, 10:00 local time.
  const now = () => new Date(2026, 11, 16, 10, 0).getTime();

  it.each([
    ['3 days ago', -72 * HOUR, 'Dec 13', 'overdue'],
    ['30 minutes ago', -30 * MIN, 'overdue 09:30 AM', 'overdue'],
    ['a day ago to the minute', -24 * HOUR, 'overdue 10:00 AM', 'overdue'],
    ['right now', 0, 'today 10:00 AM', 'soon'],
    ['3 hours ahead', 3 * HOUR, 'today 01:00 PM', 'soon'],
    ['30 hours ahead', 30 * HOUR, 'tmrw 04:00 PM', 'later'],
    ['3 days ahead', 72 * HOUR, 'Dec 19', 'later'],
  ])('%s reads %j in the %s tone', (_, offset, label, tone) => {
    setZone(tz);
    const due = now() + offset;
    expect(formatDueLabel(due, now(), 'en-US')).toBe(label);
    expect(dueTone(due, now())).toBe(tone);
  });

  it('writes a deadline for the date-time field in local time and reads it back', () => {
    setZone(tz);
    const due = new Date(2027, 0, 2, 7, 5).getTime();
    expect(toDateTimeLocal(due)).toBe('2027-01-02T07:05');
    expect(fromDateTimeLocal('2027-01-02T07:05')).toBe(due);
    expect(toDateTimeLocal(null)).toBe('');
    expect(fromDateTimeLocal('')).toBeNull();
    expect(fromDateTimeLocal('tomorrow')).toBeNull();
  });
});
