// The charts against values worked out by hand for a fixed today and habit colour, in a zone that
// changes its clocks on that day (Europe/Berlin, 27 October 2024) and in one east of UTC.
import { describe, expect, it } from 'vitest';
import { useTimeZone } from '../../test/zone';
import {
  HEAT_EMPTY_FILL,
  SKIPPED_FILL,
  TRANSPARENT,
  YEAR_EMPTY_FILL,
  ZERO_FILL,
  dayTooltipSuffix,
  doneDaysOfLastThirty,
  heatFill,
  heatmapLayout,
  thirtyDayLayout,
  weekdayLayout,
  yearCells,
  yearCellsMarkup,
  yearFill,
  yearSummaries,
} from './charts';
import { effectiveTarget, kindLine } from './rules';
import { addDays } from '../../lib/days';

const setZone = useTimeZone();
const COLOR = '#e8b86d'; // 232,184,109
const tint = (alpha: number) => `rgba(232,184,109,${alpha})`;
const entry = (day: string, value: number, skipped = false) => ({ day, value, skipped });

describe.each(['Europe/Berlin', 'Australia/Sydney'])('charts in %s', (zone) => {
  describe('heat map', () => {
    it.each([
      // today, its first day, columns, width, today's column and row, today's x and y
      ['a Sunday', '2024-10-27', '2024-08-05', 12, 180, 11, 6, 165, 90],
      ['a Monday', '2024-10-28', '2024-08-06', 13, 195, 12, 0, 180, 0],
    ])('ending on %s (%s)', (_, today, first, columns, width, column, row, x, y) => {
      setZone(zone);
      expect(addDays(today, -83)).toBe(first);
      const layout = heatmapLayout([], first, today, 1, COLOR);
      expect(layout.columns).toBe(columns);
      expect(layout.width).toBe(width);
      expect(layout.height).toBe(121);
      // 84 days, each once, across the clock change of either zone.
      expect(layout.cells).toHaveLength(84);
      expect(new Set(layout.cells.map((c) => c.day)).size).toBe(84);
      expect(layout.cells.map((c) => c.day)).toContain('2024-10-06');
      const last = layout.cells[83];
      expect(last).toMatchObject({ day: today, column, row, x, y, outline: tint(0.95) });
      expect(layout.cells.filter((c) => c.outline !== null)).toHaveLength(1);
      // The first day sits at its weekday's row of the first column.
      expect(layout.cells[0]).toMatchObject({ day: first, column: 0, row: today === '2024-10-27' ? 0 : 1 });
    });

    it('colours and describes each kind of day', () => {
      setZone(zone);
      const days = [
        entry('2024-10-20', 4),
        entry('2024-10-21', 2),
        entry('2024-10-22', 1),
        entry('2024-10-23', 0),
        entry('2024-10-24', 9, true),
        entry('2024-10-25', 7),
      ];
      const layout = heatmapLayout(days, '2024-08-05', '2024-10-27', 4, COLOR);
      const cell = (day: string) => layout.cells.find((c) => c.day === day)!;
      expect(cell('2024-10-20')).toMatchObject({ fill: tint(0.9), title: '2024-10-20 · done (4)' });
      expect(cell('2024-10-21')).toMatchObject({ fill: tint(0.56), title: '2024-10-21 · 2 / 4' });
      expect(cell('2024-10-22')).toMatchObject({ fill: tint(0.39), title: '2024-10-22 · 1 / 4' });
      expect(cell('2024-10-23')).toMatchObject({ fill: ZERO_FILL, title: '2024-10-23 · 0 / 4' });
      expect(cell('2024-10-24')).toMatchObject({ fill: SKIPPED_FILL, title: '2024-10-24 · skipped' });
      expect(cell('2024-10-25')).toMatchObject({ fill: tint(0.9), title: '2024-10-25 · done (7)' });
      expect(cell('2024-10-26')).toMatchObject({ fill: HEAT_EMPTY_FILL, title: '2024-10-26 · no entry' });
      // The 20th is a Sunday: row 6 of the eleventh column.
      expect(cell('2024-10-20')).toMatchObject({ column: 10, row: 6, x: 150, y: 90 });
    });
  });

  describe('all-time history', () => {
    it.each([
      {
        name: 'created on 31 December, a year before today',
        created: [2023, 11, 31, 10, 0],
        today: '2024-10-27',
        entries: [entry('2023-12-31', 1), entry('2024-01-01', 1), entry('2024-10-26', 0), entry('2024-10-27', 1)],
        years: [
          { year: 2024, first: 1, last: 301, span: 301, done: 2, percent: 1 },
          { year: 2023, first: 365, last: 365, span: 1, done: 1, percent: 100 },
        ],
      },
      {
        name: 'created on 31 December, today',
        created: [2024, 11, 31, 23, 30],
        today: '2024-12-31',
        entries: [entry('2024-12-31', 1)],
        years: [{ year: 2024, first: 366, last: 366, span: 1, done: 1, percent: 100 }],
      },
      {
        // Half past midnight local time is still 31 December in UTC west of Sydney.
        name: 'created just after midnight on 1 January',
        created: [2024, 0, 1, 0, 30],
        today: '2024-03-01',
        entries: [entry('2024-01-01', 1), entry('2024-02-29', 0, true)],
        years: [{ year: 2024, first: 1, last: 61, span: 61, done: 1, percent: 2 }],
      },
      {
        name: 'created after today',
        created: [2025, 0, 2, 9, 0],
        today: '2024-10-27',
        entries: [],
        years: [],
      },
    ])('a yes/no habit $name', ({ created, today, entries, years }) => {
      setZone(zone);
      const [y, m, d, h, min] = created;
      const habit = { created_ms: new Date(y, m, d, h, min).getTime() };
      const summaries = yearSummaries(entries, habit, today, 1);
      expect(summaries.map(({ entries: _, ...rest }) => rest)).toEqual(years);
    });

    it('places and colours the cells of each year', () => {
      setZone(zone);
      const habit = { created_ms: new Date(2023, 11, 31, 10, 0).getTime() };
      const entries = [
        entry('2023-12-31', 4),
        entry('2024-01-01', 2),
        entry('2024-01-08', 0),
        entry('2024-02-29', 3, true),
        entry('2024-10-27', 1),
      ];
      const [y2024, y2023] = yearSummaries(entries, habit, '2024-10-27', 4);
      const cells2024 = yearCells(y2024, 4, COLOR);
      const cells2023 = yearCells(y2023, 4, COLOR);
      expect(cells2024).toHaveLength(366);
      expect(cells2023).toHaveLength(365);
      const at = (cells: typeof cells2024, day: string) => cells.find((c) => c.day === day)!;
      expect(at(cells2024, '2024-01-01')).toMatchObject({ n: 1, x: 0, y: 0, fill: yearFill(entries[1], 4, COLOR) });
      expect(at(cells2024, '2024-01-01').fill).toBe(tint(0.575));
      expect(at(cells2024, '2024-01-08')).toMatchObject({ n: 8, x: 9, y: 0, fill: ZERO_FILL });
      expect(at(cells2024, '2024-02-29')).toMatchObject({ n: 60, x: 72, y: 27, fill: SKIPPED_FILL });
      expect(at(cells2024, '2024-10-27')).toMatchObject({ n: 301, x: 378, y: 54, fill: tint(0.4125) });
      expect(at(cells2024, '2024-10-26').fill).toBe(YEAR_EMPTY_FILL);
      expect(at(cells2024, '2024-10-28').fill).toBe(TRANSPARENT);
      expect(at(cells2024, '2024-12-31')).toMatchObject({ n: 366, x: 468, y: 9, fill: TRANSPARENT });
      expect(at(cells2023, '2023-12-31')).toMatchObject({ n: 365, x: 468, y: 0, fill: tint(0.9) });
      expect(cells2023.filter((c) => c.fill !== TRANSPARENT)).toHaveLength(1);
      // Every day of the year once, in order, across both clock changes.
      expect(new Set(cells2024.map((c) => c.day)).size).toBe(366);
      expect(at(cells2024, '2024-10-28').n).toBe(302);
      expect(at(cells2024, '2024-03-31').n).toBe(91);
    });
  });
});

describe('cell colours', () => {
  it.each([
    // what, entry, target, heat map, yearly grid
    ['no entry', undefined, 4, HEAT_EMPTY_FILL, YEAR_EMPTY_FILL],
    ['skipped', entry('d', 4, true), 4, SKIPPED_FILL, SKIPPED_FILL],
    ['missed (0)', entry('d', 0), 4, ZERO_FILL, ZERO_FILL],
    ['half done', entry('d', 2), 4, tint(0.56), tint(0.575)],
    ['done', entry('d', 4), 4, tint(0.9), tint(0.9)],
    ['over the target', entry('d', 40), 4, tint(0.9), tint(0.9)],
    ['a negative value', entry('d', -3), 4, ZERO_FILL, ZERO_FILL],
    ['untargeted amount, 0', entry('d', 0), 0.0001, ZERO_FILL, ZERO_FILL],
    ['untargeted amount, 3', entry('d', 3), 0.0001, tint(0.9), tint(0.9)],
    // A target of 0 is met by every entry that is not skipped: full, never NaN.
    ['target 0, value 0', entry('d', 0), 0, tint(0.9), tint(0.9)],
    ['target 0, value 5', entry('d', 5), 0, tint(0.9), tint(0.9)],
    ['target 0, skipped', entry('d', 0, true), 0, SKIPPED_FILL, SKIPPED_FILL],
  ])('%s', (_, e, target, heat, year) => {
    expect(heatFill(e, target, COLOR)).toBe(heat);
    expect(yearFill(e, target, COLOR)).toBe(year);
  });

  it('tints an invalid colour text in the accent colour', () => {
    expect(heatFill(entry('d', 1), 1, 'not a colour')).toBe('rgba(124,156,255,0.9)');
  });

  it.each([
    [undefined, 1, ' · no entry'],
    [entry('d', 0, true), 1, ' · skipped'],
    [entry('d', 3), 0.0001, ' · done (3)'],
    [entry('d', 0), 0.0001, ' · 0 / 0.0001'],
    [entry('d', 2.5), 4, ' · 2.5 / 4'],
    [entry('d', 0), 0, ' · done (0)'],
  ])('tooltip of %j against %s', (e, target, text) => {
    expect(dayTooltipSuffix(e, target)).toBe(text);
  });
});

describe('statistic bars', () => {
  const slot = 256 / 30;

  it('scales the last thirty days to the largest of target, values and 1', () => {
    const values = [...Array(27).fill(0), 2, 4, 6];
    const layout = thirtyDayLayout(values, 4, COLOR);
    expect(layout.scale).toBe(6);
    expect(layout.slot).toBeCloseTo(8.5333, 4);
    expect(layout.targetY).toBeCloseTo(38 - (4 / 6) * 38 + 0.5, 9);
    expect(layout.targetY).toBeCloseTo(13.1667, 4);
    expect(layout.bars).toHaveLength(30);
    const [first] = layout.bars;
    expect(first).toEqual({ x: 1, y: 36, width: slot - 2, height: 2, fill: tint(0.22) });
    expect(layout.bars[27].height).toBeCloseTo(38 / 3, 9);
    expect(layout.bars[27].fill).toBe(tint(0.22));
    expect(layout.bars[28]).toMatchObject({ height: (4 / 6) * 38, fill: COLOR });
    expect(layout.bars[29].x).toBeCloseTo(29 * slot + 1, 9);
    expect(layout.bars[29]).toMatchObject({ y: 0, height: 38, fill: COLOR });
  });

  it.each([
    // target, values, scale, target line
    ['a yes/no habit', 1, [0, 1, 1], 1, 0.5],
    ['values below 1', 0.0001, [0.25, 0.5], 1, 38 - 0.0001 * 38 + 0.5],
    ['a target of 0', 0, [0, 3], 3, null],
  ])('%s', (_, target, values, scale, line) => {
    const layout = thirtyDayLayout(values, target, COLOR);
    expect(layout.scale).toBe(scale);
    if (line === null) expect(layout.targetY).toBeNull();
    else expect(layout.targetY).toBeCloseTo(line, 9);
  });

  it('draws the done days of a habit whose target is 0 in the full colour', () => {
    const today = '2024-10-27';
    const done = doneDaysOfLastThirty([entry('2024-10-27', 0), entry('2024-10-26', 0, true), entry('2024-09-28', 0)], today, 0);
    expect([...done].sort((a, b) => a - b)).toEqual([0, 29]);
    const layout = thirtyDayLayout([0, ...Array(27).fill(0), 0, 0], 0, COLOR, done);
    expect(layout.bars.map((b, i) => [i, b.fill]).filter(([, f]) => f === COLOR)).toEqual([
      [0, COLOR],
      [29, COLOR],
    ]);
    expect(layout.bars[28].fill).toBe(tint(0.22));
  });

  it('draws the weekday rates with their letters', () => {
    const q = 256 / 7;
    const bars = weekdayLayout([0, 0.5, 1, 0, 0, 0, 0.25], COLOR);
    expect(bars.map((b) => b.letter).join('')).toBe('MTWTFSS');
    expect(bars[0]).toMatchObject({ x: 3, y: 36, height: 2, fill: tint(0.25), letterX: q / 2 });
    expect(bars[0].width).toBeCloseTo(30.5714, 4);
    expect(bars[1]).toMatchObject({ y: 19, height: 19, fill: tint(0.55) });
    expect(bars[1].x).toBeCloseTo(39.5714, 4);
    expect(bars[2]).toMatchObject({ y: 0, height: 38, fill: tint(0.85) });
    expect(bars[6]).toMatchObject({ height: 9.5, fill: tint(0.4) });
    expect(bars[6].letterX).toBeCloseTo(237.7143, 4);
    // Every rate 0: seven 2 px bars at alpha 0.25.
    expect(weekdayLayout(Array(7).fill(0), COLOR).map((b) => [b.height, b.fill])).toEqual(
      Array(7).fill([2, tint(0.25)]),
    );
  });
});

describe('habit texts', () => {
  it.each([
    [{ kind: 'bool', target: null, unit: null }, 1, 'Yes / No daily'],
    [{ kind: 'amount', target: 30, unit: 'min' }, 30, 'Target 30 min/day'],
    [{ kind: 'amount', target: 2.5, unit: null }, 2.5, 'Target 2.5/day'],
    [{ kind: 'amount', target: null, unit: null }, 0.0001, 'Track amount'],
    [{ kind: 'count', target: null, unit: 'glasses' }, 0.0001, 'Track glasses'],
    [{ kind: 'count', target: 0, unit: null }, 0, 'Target 0/day'],
  ] as const)('%j: target %s, "%s"', (habit, target, line) => {
    expect(effectiveTarget(habit)).toBe(target);
    expect(kindLine(habit)).toBe(line);
  });
});

describe('yearly grid markup', () => {
  it('reads back as the cells, each text an attribute value and nothing more', () => {
    const cells = [
      { n: 1, day: '2024-01-01', empty: false, x: 0, y: 0, fill: tint(0.9) },
      { n: 2, day: '2024-01-02', empty: true, x: 0, y: 9, fill: YEAR_EMPTY_FILL },
      { n: 3, day: '"><script>x()</script>', empty: true, x: 9, y: 18, fill: 'a&b"<c>' },
    ];
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.innerHTML = yearCellsMarkup(cells, 'empty [[data-theme=light]_&]:x "q"');
    expect(svg.querySelectorAll('script')).toHaveLength(0);
    expect(
      [...svg.children].map((rect) => [rect.namespaceURI, ...rect.getAttributeNames().map((k) => `${k}=${rect.getAttribute(k)}`)]),
    ).toEqual(
      cells.map((cell) => [
        'http://www.w3.org/2000/svg',
        `data-day=${cell.day}`,
        `x=${cell.x}`,
        `y=${cell.y}`,
        'width=7',
        'height=7',
        'rx=1.5',
        `fill=${cell.fill}`,
        ...(cell.empty ? ['class=empty [[data-theme=light]_&]:x "q"'] : []),
      ]),
    );
  });
});
