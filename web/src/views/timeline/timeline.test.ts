import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../../test/zone';
import { eventDetail, eventWhen, kindClass, payloadSummary, shortKind } from './timeline';

const setZone = useTimeZone();

describe('shortKind', () => {
  it.each([
    ['timer.started', 't·started'],
    ['note.saved', 'n·saved'],
    ['task.due_set', 'k·due_set'],
    ['workspace.activated', 'w·activated'],
    // Kinds of other subjects stay whole.
    ['habit.logged', 'habit.logged'],
    ['ai.exchange.recorded', 'ai.exchange.recorded'],
    // One replacement of each prefix, wherever it first occurs.
    ['timer.timer.x', 't·timer.x'],
    ['subtask.created', 'subk·created'],
  ])('%s reads %s', (kind, short) => {
    expect(shortKind(kind)).toBe(short);
  });
});

it.each([
  ['timer.completed', 'bg-accent/15 text-accent-glow'],
  ['note.deleted', 'bg-rest/15 text-rest'],
  ['task.created', 'bg-focus/15 text-focus'],
  ['workspace.created', 'bg-focus/15 text-focus'],
  ['habit.created', 'bg-ink-700/60 text-ink-300'],
  ['timers.x', 'bg-ink-700/60 text-ink-300'],
])('the chip of %s is %s', (kind, classes) => {
  expect(kindClass(kind)).toBe(classes);
});

describe('payloadSummary', () => {
  const forty = 'x'.repeat(40);
  // 41 characters, each of them two UTF-16 units: the cut counts characters.
  const emoji = '😀'.repeat(41);
  it.each<[string, unknown, string]>([
    ['a title', { title: 'Write the report', name: 'n' }, 'Write the report'],
    ['a name when the title is empty', { title: '', name: 'Deep work' }, 'Deep work'],
    ['a prompt when title and name are not text', { title: 3, name: null, prompt: 'Plan my day' }, 'Plan my day'],
    ['40 characters kept whole', { title: forty }, forty],
    ['41 characters cut at 37', { title: `${forty}y` }, `${'x'.repeat(37)}…`],
    ['characters, not code units', { name: emoji }, `${'😀'.repeat(37)}…`],
    ['an id alone', { id: '0c9f6a2e-1b2c-4d5e-8f90-123456789abc' }, 'id=0c9f6a2e…'],
    ['a short id', { id: 'abc' }, 'id=abc…'],
    ['an id that is not text', { id: 7 }, ''],
    ['an empty object', {}, ''],
    ['null', null, ''],
    ['an array', ['title'], ''],
    ['a text', 'title', ''],
  ])('%s', (_, payload, summary) => {
    expect(payloadSummary(payload)).toBe(summary);
  });

  it('is text whatever the payload holds', () => {
    expect(payloadSummary({ title: '<img src=x onerror=alert(1)>' })).toBe('<img src=x onerror=alert(1)>');
  });
});

describe.each(['America/Los_Angeles', 'Asia/Kolkata'])('eventWhen in %s', (zone) => {
  it('gives the time with seconds today, else the short date and time', () => {
    setZone(zone);
    const now = new Date(2026, 11, 16, 0, 30);
    const earlyToday = new Date(2026, 11, 16, 0, 5, 9).getTime();
    const lateYesterday = new Date(2026, 11, 15, 23, 59, 30).getTime();
    expect(eventWhen(earlyToday, now, 'en-US')).toBe('12:05:09 AM');
    expect(eventWhen(lateYesterday, now, 'en-US')).toBe('Dec 15, 11:59 PM');
    expect(eventWhen(earlyToday, now, 'de-DE')).toBe('00:05:09');
  });

  it('describes an event in three lines', () => {
    setZone(zone);
    const ts = new Date(2026, 11, 16, 9, 0, 0).getTime();
    expect(eventDetail({ kind: 'task.created', ts_ms: ts, payload: { id: 'a', title: 'T' } }, 'en-US')).toBe(
      'task.created\n12/16/2026, 9:00:00 AM\n{\n  "id": "a",\n  "title": "T"\n}',
    );
    expect(eventDetail({ kind: 'x', ts_ms: ts, payload: null }, 'en-US')).toBe('x\n12/16/2026, 9:00:00 AM\n');
  });
});
