import type { View } from '../boot/boot';
import { App } from './App';
import { StickyNote } from './sticky';
import { HabitsWidget, TasksWidget, TimerWidget } from './widgets';

export function Root({ view }: { view: View }) {
  switch (view.kind) {
    case 'sticky':
      return <StickyNote noteId={view.noteId} />;
    case 'widget':
      if (view.widget === 'timer') return <TimerWidget />;
      if (view.widget === 'habits') return <HabitsWidget />;
      return <TasksWidget />;
    default:
      return <App />;
  }
}
