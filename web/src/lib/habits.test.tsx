import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { HabitEntry } from '../api/types';
import { HabitDayButton, habitDayMet, habitDayState, habitDayTotal, nextHabitDayStep, type HabitDayState } from './habits';

const entry = (value: number, skipped = false): HabitEntry =>
  ({ habit_id: 'h', day: '2026-12-16', value, skipped, updated_ms: 0 }) as HabitEntry;

describe('habit days', () => {
  it('walks the yes/no cycle back to where it started', () => {
    let state: HabitDayState = habitDayState(null);
    const sent: unknown[] = [];
    for (let i = 0; i < 4; i++) {
      const step = nextHabitDayStep(state);
      sent.push(step);
      state = 'clear' in step ? habitDayState(null) : habitDayState(entry(step.value, step.skipped));
      expect(state).toBe(step.next);
    }
    expect(state).toBe('empty');
    expect(sent).toEqual([
      { next: 'done', value: 1, skipped: false },
      { next: 'skipped', value: 0, skipped: true },
      { next: 'missed', value: 0, skipped: false },
      { next: 'empty', clear: true },
    ]);
  });

  it.each([
    ['bool', null, null, false, 0],
    ['bool', null, entry(1), true, 1],
    ['bool', null, entry(1, true), false, 0],
    ['count', 5, entry(4), false, 4],
    ['count', 5, entry(5), true, 5],
    ['count', null, entry(1), true, 1],
    ['amount', null, entry(0.5), true, 0.5],
    ['amount', 0, entry(0), true, 0],
    ['count', -1, entry(0), true, 0],
    ['amount', 2.5, entry(3, true), false, 0],
  ] as const)('a %s habit with target %s and %j: met %s, total %s', (kind, target, e, met, total) => {
    expect(habitDayMet({ kind, target }, e)).toBe(met);
    expect(habitDayTotal(e)).toBe(total);
  });

  it('labels the day button by its state and passes clicks unless disabled', () => {
    const click = vi.fn();
    const { rerender } = render(<HabitDayButton state="skipped" onClick={click} />);
    const button = screen.getByRole('button', { name: 'Habit state: skipped' });
    expect(button.title).toBe('Skipped (streak kept) — click to mark missed');
    fireEvent.click(button);
    expect(click).toHaveBeenCalledTimes(1);
    rerender(<HabitDayButton state="done" onClick={click} disabled />);
    fireEvent.click(screen.getByRole('button', { name: 'Habit state: done' }));
    expect(click).toHaveBeenCalledTimes(1);
  });
});
