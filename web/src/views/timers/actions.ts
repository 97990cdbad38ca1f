// What the stage's buttons send. Each action awaits its commands in order and stops at the first
// that fails; the caller logs the failure. The list is brought up to date by the store's refresh.
import { api, type Id, type Timer, type TimerCreateArgs } from '../../api';
import { useAppStore } from '../../store/app';

const refresh = () => useAppStore.getState().refreshTimers();

export async function createAndStart(args: TimerCreateArgs): Promise<void> {
  const timer = await api.timerCreate(args);
  await api.timerStart(timer.id);
  await refresh();
}

// The card's main button, by status: pause a running timer, resume a paused one, start an idle
// one, and start a completed one again from its full length.
export async function primaryAction(timer: Pick<Timer, 'id' | 'status'>): Promise<void> {
  switch (timer.status) {
    case 'running':
      await api.timerPause(timer.id);
      break;
    case 'paused':
      await api.timerResume(timer.id);
      break;
    case 'idle':
      await api.timerStart(timer.id);
      break;
    case 'completed':
      await api.timerReset(timer.id);
      await api.timerStart(timer.id);
      break;
    default:
      break;
  }
  await refresh();
}

export function primaryLabel(status: Timer['status']): string {
  if (status === 'running') return 'Pause';
  if (status === 'paused') return 'Resume';
  return 'Start';
}

export async function resetTimer(id: Id): Promise<void> {
  await api.timerReset(id);
  await refresh();
}

export async function deleteTimer(id: Id): Promise<void> {
  await api.timerDelete(id);
  await refresh();
}

// The custom length field: the integer part of what is typed, an empty field counting as 0.
export function parseMinutes(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
}

// The custom timer to start, or null when the form cannot start one.
export function customTimer(name: string, minutes: number): TimerCreateArgs | null {
  const trimmed = name.trim();
  if (!trimmed || !(minutes > 0)) return null;
  return { name: trimmed, duration_ms: minutes * 60_000 };
}
