import { describe, expect, it } from 'vitest';
import { localTime, useTimeZone } from '../test/zone';
import {
  defaultDueTime,
  dueDraft,
  dueOfDraft,
  dueTone,
  dueTooltip,
  formatDueLabel,
  fromDateTimeLocal,
  nextPriority,
  parseDueTime,
  toDateTimeLocal,
} from './tasks';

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

describe.each(['America/New_York', 'Asia/Tokyo'])('deadlines at the ends of the calendar in %s', (tz) => {
  it.each([
    ['the last minute of the year 9999', () => localTime(9999, 12, 31, 23, 59), { day: '9999-12-31', time: '23:59' }],
    ['the year 10000', () => localTime(10000, 1, 1, 9, 0), null],
    ['the first minute of the year 0', () => localTime(0, 1, 1, 0, 0), { day: '0000-01-01', time: '00:00' }],
    ['the year 50', () => localTime(50, 3, 1, 8, 15), { day: '0050-03-01', time: '08:15' }],
    ['the last minute before the year 0', () => localTime(0, 1, 1, 0, 0) - MIN, null],
    ['a time beyond the dates there are', () => 8.64e15 + 1, null],
    ['a time before them', () => -8.64e15 - 1, null],
  ])('%s: the picker starts from its day and time or from none, and the chip has a label', (_, due, draft) => {
    setZone(tz);
    const ms = due();
    expect(dueDraft(ms)).toEqual(draft ?? { day: null, time: '' });
    expect(toDateTimeLocal(ms)).toBe(draft ? `${draft.day}T${draft.time}` : '');
    const now = new Date(2026, 11, 16, 10, 0).getTime();
    expect(typeof formatDueLabel(ms, now, 'en-US')).toBe('string');
    expect(dueTooltip(ms, 'en-US')).toMatch(/^Due /);
    if (draft) expect(dueOfDraft(draft.day, draft.time)).toBe(ms);
  });
});

describe.each(['America/New_York', 'Asia/Tokyo'])('the picked deadline in %s', (tz) => {
  it('starts from the deadline\'s local day and time, and sends what was picked as local time', () => {
    setZone(tz);
    const due = new Date(2027, 0, 2, 7, 5).getTime();
    expect(dueDraft(due)).toEqual({ day: '2027-01-02', time: '07:05' });
    expect(dueDraft(null)).toEqual({ day: null, time: '' });
    expect(dueOfDraft('2027-01-02', '7:05')).toBe(due);
    expect(dueOfDraft('2027-01-02', '7:05 pm')).toBe(new Date(2027, 0, 2, 19, 5).getTime());
    expect(dueOfDraft(null, '07:05')).toBeNull();
    expect(dueOfDraft('2027-01-02', '')).toBeNull();
    expect(dueOfDraft('2027-01-02', '25:00')).toBeNull();
  });

  it.each([
    // Now, as the local hour and minute of 16 December 2026.
    ['another day', [14, 20], '2026-12-18', '09:00'],
    ['a day gone by', [14, 20], '2026-12-01', '09:00'],
    ['today', [14, 20], '2026-12-16', '15:00'],
    ['today on the hour', [8, 0], '2026-12-16', '09:00'],
    ['today in its last hour', [23, 10], '2026-12-16', '23:59'],
  ])('a day chosen without a time gets one: %s', (_, [hour, minute], day, time) => {
    setZone(tz);
    expect(defaultDueTime(day, new Date(2026, 11, 16, hour, minute))).toBe(time);
  });
});

describe('a deadline on the days the clocks change', () => {
  it('in New York: the skipped hour reads as the hour after it, the repeated one as its first', () => {
    setZone('America/New_York');
    // 8 March 2026: 02:00 EST becomes 03:00 EDT.
    expect(dueOfDraft('2026-03-08', '01:30')).toBe(Date.UTC(2026, 2, 8, 6, 30));
    expect(dueOfDraft('2026-03-08', '03:30')).toBe(Date.UTC(2026, 2, 8, 7, 30));
    expect(dueOfDraft('2026-03-08', '02:30')).toBe(dueOfDraft('2026-03-08', '03:30'));
    expect(toDateTimeLocal(dueOfDraft('2026-03-08', '02:30'))).toBe('2026-03-08T03:30');
    expect(dueOfDraft('2026-03-09', '00:30')! - dueOfDraft('2026-03-08', '00:30')!).toBe(23 * HOUR);
    // The next full hour after 01:20 is the clock's 03:00.
    expect(defaultDueTime('2026-03-08', new Date(Date.UTC(2026, 2, 8, 6, 20)))).toBe('03:00');
    // 1 November 2026: 02:00 EDT becomes 01:00 EST; 01:30 is the first of the two.
    expect(dueOfDraft('2026-11-01', '01:30')).toBe(Date.UTC(2026, 10, 1, 5, 30));
    expect(dueDraft(Date.UTC(2026, 10, 1, 6, 30))).toEqual({ day: '2026-11-01', time: '01:30' });
    expect(dueOfDraft('2026-11-02', '00:30')! - dueOfDraft('2026-11-01', '00:30')!).toBe(25 * HOUR);
  });

  it('in Tokyo, which keeps its clock, the same days are days of 24 hours', () => {
    setZone('Asia/Tokyo');
    expect(dueOfDraft('2026-03-08', '02:30')).toBe(Date.UTC(2026, 2, 7, 17, 30));
    expect(dueOfDraft('2026-03-09', '00:30')! - dueOfDraft('2026-03-08', '00:30')!).toBe(24 * HOUR);
  });
});

it.each([
  ['9', '09:00'],
  ['930', '09:30'],
  ['9:30', '09:30'],
  ['09.30', '09:30'],
  [' 21:05 ', '21:05'],
  ['0:00', '00:00'],
  ['9pm', '21:00'],
  ['9:30 AM', '09:30'],
  ['12 am', '00:00'],
  ['12:15 p.m.', '12:15'],
  ['24:00', null],
  ['9:60', null],
  ['13 pm', null],
  ['noon', null],
  ['', null],
])('parseDueTime(%j) is %j', (typed, time) => {
  expect(parseDueTime(typed)).toBe(time);
});
