import { Frame } from './Frame';

export function TimerWidget() {
  return <Frame title="Timers" />;
}

export function HabitsWidget() {
  return <Frame title="Habits" />;
}

export function TasksWidget() {
  return <Frame title="Tasks" />;
}
