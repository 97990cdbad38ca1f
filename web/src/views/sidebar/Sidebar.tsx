import { TaskList } from '../tasks/TaskList';
import { MomentumPanel } from './MomentumPanel';
import { SidebarHabits } from './SidebarHabits';
import { Workspaces } from './Workspaces';

// The main window's left column: workspaces, tasks, today's habits and the week's momentum.
export function Sidebar() {
  return (
    <div className="flex h-full min-h-0 flex-col overflow-y-auto p-3">
      <Workspaces />
      <div className="mt-3 border-t border-ink-700/50 pt-3">
        <TaskList />
      </div>
      <div className="mt-3 border-t border-ink-700/50 pt-3">
        <SidebarHabits />
      </div>
      <section aria-label="Momentum" className="mt-3 border-t border-ink-700/50 pt-3">
        <h3 className="mb-1.5 text-[10px] font-semibold uppercase tracking-wider text-ink-400">Momentum</h3>
        <MomentumPanel />
      </section>
    </div>
  );
}
