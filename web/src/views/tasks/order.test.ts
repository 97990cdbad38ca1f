import { describe, expect, it } from 'vitest';
import { task } from '../../test/fakeProgram';
import { droppedOrder, nextDueChange, rowTops, rowWindow, sameDueLook, visibleTasks } from './order';
import { dueTone, formatDueLabel } from '../../lib/tasks';

const DAY = 86_400_000;

describe('visibleTasks', () => {
  // In the native list order: open ones first, then the done ones.
  const tasks = [
    task('a', { workspace_id: 'w1', priority: 'high' }),
    task('loose-null', { workspace_id: null }),
    task('b', { workspace_id: 'w2' }),
    task('loose-empty', { workspace_id: '' }),
    task('c', { workspace_id: 'w1', priority: 'low' }),
    task('d', { workspace_id: 'w1', status: 'done' }),
    task('e', { workspace_id: 'w2', status: 'done' }),
    task('f', { workspace_id: null, status: 'done' }),
  ];
  const ids = (list: { id: string }[]) => list.map((t) => t.id);

  it.each([
    ['w1', ['a', 'loose-null', 'loose-empty', 'c'], ['d', 'f']],
    ['w2', ['loose-null', 'b', 'loose-empty'], ['e', 'f']],
    ['w3', ['loose-null', 'loose-empty'], ['f']],
  ])('in workspace %s shows its own and the unfiled tasks, in list order', (id, open, done) => {
    const shown = visibleTasks(tasks, { id });
    expect(ids(shown.open)).toEqual(open);
    expect(ids(shown.done)).toEqual(done);
  });

  it('shows every task when no workspace is active', () => {
    const shown = visibleTasks(tasks, null);
    expect(ids(shown.open)).toEqual(['a', 'loose-null', 'b', 'loose-empty', 'c']);
    expect(ids(shown.done)).toEqual(['d', 'e', 'f']);
  });
});

describe('rowWindow', () => {
  const span = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const even = (count: number) => rowTops(Array.from({ length: count }, () => 20));

  // Rows of 20 px in an area 100 px high (five rows in view), two more drawn beyond each edge.
  it.each([
    ['an empty list', 0, 0, [], []],
    ['a list shorter than the area', 3, 0, [], span(0, 2)],
    ['the top of a long list', 100, 0, [], span(0, 6)],
    ['a list scrolled to its middle', 100, 1000, [], span(48, 56)],
    ['a list scrolled part-way into a row', 100, 1010, [], span(48, 57)],
    ['the end of a long list', 100, 1900, [], span(93, 99)],
    ['a scroll beyond the end (kept from a longer list)', 10, 5000, [], span(3, 9)],
    ['a scroll beyond the end of a list shorter than the area', 4, 5000, [], span(0, 3)],
    ['pinned rows far from the view, once each', 100, 1000, [3, 90, 3], [3, ...span(48, 56), 90]],
    ['pinned rows in view or not in the list', 100, 0, [-1, 2, 100], span(0, 6)],
  ])('%s', (_, count, scrollTop, pinned, rows) => {
    expect(rowWindow(even(count), scrollTop, 100, 2, pinned)).toEqual(rows);
  });

  // Rows of 20 px, every third one (0, 3, 6, ...) 40 px: row 3k starts at 80k px, row 3k + 1 at
  // 80k + 40 and row 3k + 2 at 80k + 60; the list is 2,400 px high.
  const mixed = rowTops(Array.from({ length: 90 }, (_, i) => (i % 3 === 0 ? 40 : 20)));
  it.each([
    ['the top', 0, span(0, 5)],
    // Rows 60 (1600-1640) to 63 (1680-1720) are in view.
    ['a scroll onto the start of a tall row', 1600, span(58, 65)],
    // Rows 61 (1640-1660) to 64 (1720-1740); row 65 starts at the area's bottom edge.
    ['a scroll onto the start of a short row', 1640, span(59, 66)],
    // Part of row 61 to part of row 65 (1740-1760).
    ['a scroll whose edges fall inside rows', 1650, span(59, 67)],
    ['the end', 5000, span(84, 89)],
  ])('rows of two heights: %s', (_, scrollTop, rows) => {
    expect(rowWindow(mixed, scrollTop, 100, 2)).toEqual(rows);
  });

  it('places rows of two heights one after the other', () => {
    expect(rowTops([26, 44, 26])).toEqual([0, 26, 70, 96]);
    expect(rowTops([])).toEqual([0]);
  });
});

describe('droppedOrder', () => {
  it.each([
    ['the second onto the first swaps them', 'b', 'a', ['b', 'a', 'c', 'd']],
    ['the first onto the last moves it to the end', 'a', 'd', ['b', 'c', 'd', 'a']],
    ['the last onto the second', 'd', 'b', ['a', 'd', 'b', 'c']],
    ['a row onto itself moves nothing', 'c', 'c', null],
    ['a drop outside the list moves nothing', 'c', null, null],
    ['an unknown target moves nothing', 'c', 'zz', null],
    ['an unknown row moves nothing', 'zz', 'a', null],
  ] as const)('%s', (_, dragged, target, expected) => {
    expect(droppedOrder(['a', 'b', 'c', 'd'], dragged, target)).toEqual(expected);
  });
});

describe('nextDueChange', () => {
  const due = 10 * DAY;
  it.each([
    ['a date label becomes "tmrw"', due - 3 * DAY, due - 2 * DAY + 1],
    ['"tmrw" becomes "today"', due - 1.5 * DAY, due - DAY + 1],
    ['"today" becomes "overdue"', due - 1000, due + 1],
    ['at the deadline itself it is still "today"', due, due + 1],
    ['"overdue" becomes the date', due + 1000, due + DAY + 1],
    ['a date long past changes no more', due + 2 * DAY, null],
  ])('%s', (_, now, expected) => {
    expect(nextDueChange([due], now)).toBe(expected);
  });

  it('takes the earliest change of several deadlines', () => {
    expect(nextDueChange([due, due + 5000], due - 10)).toBe(due + 1);
    expect(nextDueChange([], 0)).toBeNull();
  });
});

describe('sameDueLook', () => {
  const due = 10 * DAY;
  const look = (now: number) => `${formatDueLabel(due, now, 'en-GB')} ${dueTone(due, now)}`;
  // Pairs of moments on either side of each edge, and within one stretch.
  it.each([
    ['three days ahead and the moment before "tmrw"', due - 3 * DAY, due - 2 * DAY, true],
    ['"tmrw" begins', due - 2 * DAY, due - 2 * DAY + 1, false],
    ['within "tmrw"', due - 2 * DAY + 1, due - DAY, true],
    ['"today" begins', due - DAY, due - DAY + 1, false],
    ['at the deadline, still "today"', due - 1000, due, true],
    ['"overdue" begins', due, due + 1, false],
    ['"overdue" turns into the date', due + DAY, due + DAY + 1, false],
    ['a night asleep: "today" at 22:00, the morning after', due - 11 * 3_600_000, due + 9 * 3_600_000, false],
    ['a clock put back', due + 1, due - 1, false],
  ])('%s', (_, a, b, same) => {
    expect(sameDueLook([due], a, b)).toBe(same);
    expect(look(a) === look(b)).toBe(same);
  });

  it('holds only when every deadline reads the same', () => {
    expect(sameDueLook([due + 3 * DAY, due], due - 10, due + 10)).toBe(false);
    expect(sameDueLook([due + 3 * DAY, due], due + 10, due + 20)).toBe(true);
    expect(sameDueLook([], 0, 5 * DAY)).toBe(true);
  });
});
