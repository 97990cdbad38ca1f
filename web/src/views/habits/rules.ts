// The habit rules the habits pane and its charts share: colours, the effective target, when a day
// is done and how full it is, and the texts that describe a habit.
import type { Habit, HabitEntry } from '../../api/types';

export const habitColors = [
  '#7c9cff',
  '#e8b86d',
  '#7dd6a8',
  '#d27dff',
  '#7de8e0',
  '#ffd07d',
  '#9ce87d',
  '#ff9a8b',
  '#b3a8ff',
] as const;

// The target a day is measured against: the habit's own, else 1 for a yes/no habit and a tiny
// positive amount for the others (so any logged amount above zero counts).
export function effectiveTarget(habit: Pick<Habit, 'kind' | 'target'>): number {
  if (habit.target !== null && habit.target !== undefined) return habit.target;
  return habit.kind === 'bool' ? 1 : 0.0001;
}

type DayEntry = Pick<HabitEntry, 'value' | 'skipped'>;

// A day is done when its entry is not skipped and reaches the target. A target of zero or less is
// reached by every entry that is not skipped, as the program's statistics count it.
export function entryDone(entry: DayEntry | null | undefined, target: number): boolean {
  if (!entry || entry.skipped) return false;
  return target <= 0 || entry.value >= target;
}

// How full a day is, from 0 to 1: the value against the target; any entry of a habit whose target
// is zero or less is full.
export function fillRatio(entry: DayEntry, target: number): number {
  if (target <= 0) return 1;
  const ratio = entry.value / target;
  if (!(ratio > 0)) return 0;
  return ratio > 1 ? 1 : ratio;
}

// Numbers as their shortest decimal text (3, 0.5, 0.0001).
export function numberText(value: number): string {
  return String(value);
}

// The line under a habit's name: "Yes / No daily", "Target 30 min/day" or "Track km".
export function kindLine(habit: Pick<Habit, 'kind' | 'target' | 'unit'>): string {
  if (habit.kind === 'bool') return 'Yes / No daily';
  if (habit.target !== null && habit.target !== undefined) {
    return `Target ${numberText(habit.target)}${habit.unit ? ` ${habit.unit}` : ''}/day`;
  }
  return `Track ${habit.unit || 'amount'}`;
}

// An alpha for a colour text: the sum of two decimals without the binary noise (0.22 + 0.68 is
// written 0.9).
export function alphaOf(value: number): number {
  return Math.round(value * 1e6) / 1e6;
}
