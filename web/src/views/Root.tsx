import { Suspense } from 'react';
import type { View } from '../boot/boot';
import { useConnectionStore } from '../store/connection';
import { lazyView } from '../lib/lazyView';
import { useReportsFirstPaint } from '../lib/paint';
import { App } from './App';
import { ConnectionNotice } from './connection/ConnectionNotice';

// The widget and sticky-note windows load their own views; the main window's code holds neither.
const StickyNote = lazyView(() => import('./sticky').then((m) => ({ default: m.StickyNote })));
const TimerWidget = lazyView(() => import('./widgets').then((m) => ({ default: m.TimerWidget })));
const HabitsWidget = lazyView(() => import('./widgets').then((m) => ({ default: m.HabitsWidget })));
const TasksWidget = lazyView(() => import('./widgets').then((m) => ({ default: m.TasksWidget })));

function WindowView({ view }: { view: View }) {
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

// Every window says so when it cannot reach the program; a page opened without access shows
// nothing else, and asks the program nothing.
export function Root({ view }: { view: View }) {
  useReportsFirstPaint();
  const withoutAccess = useConnectionStore((s) => s.access === 'no-token');
  if (withoutAccess) return <ConnectionNotice />;
  return (
    <>
      <Suspense fallback={null}>
        <WindowView view={view} />
      </Suspense>
      <ConnectionNotice />
    </>
  );
}
