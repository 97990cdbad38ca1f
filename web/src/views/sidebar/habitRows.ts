// Today's habit rows of the sidebar: loading them, and what a click on a count or amount habit adds.
import { api, type Habit, type HabitEntry } from '../../api';

export const SHOWN_HABITS = 6;

export interface HabitDay {
  // The day these rows are for, "YYYY-MM-DD" in local time.
  day: string;
  habits: Habit[];
  entries: Record<string, HabitEntry | null>;
}

// The habits not archived, in the order the program lists them (oldest first), each with its
// entry of `day`.
export async function loadHabitDay(day: string): Promise<HabitDay> {
  const habits = (await api.habitList()).filter((h) => !h.archived);
  const lists = await Promise.all(
    habits.map((h) => api.habitEntries({ habit_id: h.id, from_day: day, to_day: day })),
  );
  const entries: Record<string, HabitEntry | null> = {};
  habits.forEach((h, i) => {
    entries[h.id] = lists[i].find((e) => e.day === day) ?? null;
  });
  return { day, habits, entries };
}

// What one click adds to a count habit (1) or an amount habit (a quarter of its target, rounded,
// at least 1; target 1 when it has none).
export function quickStep(habit: Pick<Habit, 'kind' | 'target'>): number {
  if (habit.kind !== 'amount') return 1;
  const target = habit.target ?? 1;
  return Math.max(1, Math.round(target / 4));
}

// A total as the quick control shows it: whole numbers plain, others to two decimals at most.
export function totalText(value: number): string {
  return Number.isInteger(value) ? String(value) : String(Math.round(value * 100) / 100);
}
