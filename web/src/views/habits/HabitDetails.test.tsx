import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Habit, HabitEntry, HabitStats } from '../../api/types';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTimeZone } from '../../test/zone';
import { HabitDetails } from './HabitDetails';

const setZone = useTimeZone();
// Charts are looked up by their label directly: role queries are slow over their many cells.
const svg = (label: string) => document.querySelector<SVGSVGElement>(`svg[aria-label="${label}"]`)!;
// Rendering the charts in the test DOM is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let fake: FakeHost;

const stats: HabitStats = {
  habit_id: 'h1',
  current_streak: 3,
  best_streak: 9,
  completion_30d: 0.666,
  completion_all: 0.5,
  total_completions: 41,
  weekday_rate: [1, 0.5, 0, 0, 0, 0, 0.25],
  sparkline_30d: [...Array(29).fill(0), 1],
};

function habit(fields: Partial<Habit> = {}): Habit {
  return {
    id: 'h1',
    workspace_id: null,
    name: 'Read',
    kind: 'bool',
    target: null,
    unit: null,
    color: '#e8b86d',
    created_ms: 0,
    archived: false,
    ...fields,
  };
}

function serveEntries(entries: HabitEntry[]) {
  fake.answer('habit_entries', (request) => {
    const { from_day, to_day } = request.args as { from_day: string; to_day: string };
    return entries.filter((e) => e.day >= from_day && e.day <= to_day);
  });
}

const entry = (day: string, value = 1, skipped = false): HabitEntry => ({
  habit_id: 'h1',
  day,
  value,
  skipped,
  updated_ms: 0,
});

beforeEach(() => {
  fake = createFakeHost();
  fake.page('main');
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

describe.each(['Europe/Berlin', 'Australia/Sydney'])('details in %s', (zone) => {
  it('loads the twelve weeks and the habit’s whole life, and draws them', async () => {
    setZone(zone);
    // Created at 00:30 local on 2 January 2023: in UTC still 1 January in Sydney.
    const h = habit({ created_ms: new Date(2023, 0, 2, 0, 30).getTime() });
    serveEntries([entry('2023-01-02'), entry('2023-06-01', 0), entry('2024-10-01', 0, true), entry('2024-10-27')]);
    const { container } = render(<HabitDetails habit={h} stats={stats} heatFrom="2024-08-05" today="2024-10-27" />);

    const ranges = () => fake.commands('habit_entries').map((r) => r.args.args);
    expect(ranges()).toEqual([
      { habit_id: 'h1', from_day: '2024-08-05', to_day: '2024-10-27' },
      { habit_id: 'h1', from_day: '2023-01-02', to_day: '2024-10-27' },
    ]);

    await waitFor(() => expect(container.querySelectorAll('[data-year]')).toHaveLength(2));
    const heat = svg('Last 12 weeks');
    await waitFor(() => expect(heat.querySelector('[data-day="2024-10-27"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)'));
    await waitFor(() => expect(container.querySelector('[data-year="2024"]')?.textContent).toContain('1 done'));
    expect(heat.getAttribute('width')).toBe('180');
    const cells = heat.querySelectorAll('rect');
    expect(cells).toHaveLength(84);
    const todayCell = heat.querySelector('[data-day="2024-10-27"]')!;
    expect(todayCell.getAttribute('stroke')).toBe('rgba(232,184,109,0.95)');
    expect(todayCell.getAttribute('fill')).toBe('rgba(232,184,109,0.9)');
    expect(todayCell.querySelector('title')?.textContent).toBe('2024-10-27 · done (1)');
    expect(heat.querySelector('[data-day="2024-10-01"] title')?.textContent).toBe('2024-10-01 · skipped');

    // The tiles and bars come from the statistics.
    const tiles = ['Streak', 'Best', '30-day', 'Total'].map((label) => screen.getByText(label).parentElement!.textContent);
    expect(tiles).toEqual(['Streak3d', 'Best9d', '30-day67%', 'Total41']);
    expect(screen.getByText('Streak').nextElementSibling?.getAttribute('style')).toContain('rgb(232, 184, 109)');
    const thirty = svg('Last 30 days');
    expect(thirty.querySelectorAll('rect')).toHaveLength(30);
    expect(thirty.querySelector('line')?.getAttribute('y1')).toBe('0.5');
    expect(thirty.querySelectorAll('rect')[29].getAttribute('fill')).toBe('#e8b86d');
    const weekdays = svg('By weekday');
    expect([...weekdays.querySelectorAll('text')].map((t) => t.textContent).join('')).toBe('MTWTFSS');

    // Newest year first; 2023 from 2 January (day 2) to its end: 1 done of 364 days.
    const [y2024, y2023] = [...container.querySelectorAll('[data-year]')] as HTMLElement[];
    expect(y2024.dataset.year).toBe('2024');
    expect(within(y2024).getByText('0%')).toBeTruthy();
    expect(y2024.textContent).toContain(' · 1 done');
    expect(within(y2023).getByText('0%')).toBeTruthy();
    expect(y2023.querySelectorAll('rect')).toHaveLength(365);
    expect(y2023.querySelector('[data-day="2023-01-01"]')?.getAttribute('fill')).toBe('transparent');
    expect(y2023.querySelector('[data-day="2023-01-02"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)');
    expect(y2023.querySelector('[data-day="2023-06-01"]')?.getAttribute('fill')).toBe('rgba(232,125,125,0.14)');
    expect(y2024.querySelectorAll('rect')).toHaveLength(366);
  });
});

describe('details', () => {
  it('never draws a NaN for a habit whose target is 0, and counts its days done', async () => {
    setZone('Europe/Berlin');
    const h = habit({ kind: 'amount', target: 0, created_ms: new Date(2024, 9, 20, 9).getTime() });
    serveEntries([entry('2024-10-25', 0), entry('2024-10-26', 3), entry('2024-10-27', 0, true)]);
    const zero = { ...stats, sparkline_30d: Array(30).fill(0) };
    const { container } = render(<HabitDetails habit={h} stats={zero} heatFrom="2024-08-05" today="2024-10-27" />);
    await waitFor(() => expect(container.querySelector('[data-year="2024"]')?.textContent).toContain('2 done'));
    await waitFor(() => expect(svg('Last 12 weeks').querySelector('[data-day="2024-10-26"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)'));
    expect(container.innerHTML).not.toContain('NaN');
    expect(container.querySelector('[data-year="2024"]')?.textContent).toContain('25%');
    const heat = svg('Last 12 weeks');
    expect(heat.querySelector('[data-day="2024-10-25"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)');
    expect(heat.querySelector('[data-day="2024-10-25"] title')?.textContent).toBe('2024-10-25 · done (0)');
    // No target line; the done days of the last thirty are full.
    const thirty = svg('Last 30 days');
    expect(thirty.querySelector('line')).toBeNull();
    const fills = [...thirty.querySelectorAll('rect')].map((r) => r.getAttribute('fill'));
    expect(fills.slice(27)).toEqual(['#e8b86d', '#e8b86d', 'rgba(232,184,109,0.22)']);
  });

  it('loads its entries again when told that habits changed', async () => {
    setZone('Australia/Sydney');
    const entries = [entry('2024-10-26')];
    serveEntries(entries);
    const h = habit({ created_ms: new Date(2024, 9, 1, 9).getTime() });
    const { rerender } = render(<HabitDetails habit={h} stats={stats} heatFrom="2024-08-05" today="2024-10-27" changes={0} />);
    const heat = svg('Last 12 weeks');
    await waitFor(() =>
      expect(heat.querySelector('[data-day="2024-10-26"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)'),
    );
    entries.push(entry('2024-10-27'));
    rerender(<HabitDetails habit={h} stats={stats} heatFrom="2024-08-05" today="2024-10-27" changes={1} />);
    await waitFor(() =>
      expect(heat.querySelector('[data-day="2024-10-27"]')?.getAttribute('fill')).toBe('rgba(232,184,109,0.9)'),
    );
    expect(fake.commands('habit_entries')).toHaveLength(4);
  });

  it('keeps what it drew when a load fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('habit_entries', 'sqlite: disk I/O error');
    const h = habit({ created_ms: new Date(2024, 9, 1, 9).getTime() });
    render(<HabitDetails habit={h} stats={stats} heatFrom="2024-08-05" today="2024-10-27" />);
    await act(async () => {});
    expect(svg('Last 12 weeks').querySelectorAll('rect')).toHaveLength(84);
    expect(screen.getByText('All-time history')).toBeTruthy();
  });
});
