// Which tasks the list shows and in what order, the order a drop asks for, and when the deadline
// chips next change their look.
import type { Id, Task, Workspace } from '../../api';

const DAY_MS = 86_400_000;

export interface VisibleTasks {
  open: Task[];
  done: Task[];
}

// The tasks of the active workspace and those of no workspace (every task when none is active),
// open ones and done ones, each in the order of `tasks` (the native list order).
export function visibleTasks(tasks: readonly Task[], active: Pick<Workspace, 'id'> | null): VisibleTasks {
  const open: Task[] = [];
  const done: Task[] = [];
  for (const task of tasks) {
    const shown = !active || !task.workspace_id || task.workspace_id === active.id;
    if (!shown) continue;
    if (task.status === 'done') done.push(task);
    else if (task.status === 'todo') open.push(task);
  }
  return { open, done };
}

// The ids in the order a drop of `dragged` onto `target` gives: the dragged id moved to the
// target's place. Null when nothing moves (no target, the row itself, or an id not in the list).
export function droppedOrder(ids: readonly Id[], dragged: Id, target: Id | null | undefined): Id[] | null {
  if (target === null || target === undefined || target === dragged) return null;
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0) return null;
  const next = ids.slice();
  next.splice(from, 1);
  next.splice(to, 0, dragged);
  return next;
}

// The moments a deadline's chip changes its look after, oldest first: the date ahead turns into
// "tmrw", "tmrw" into "today", "today" into "overdue", "overdue" into the date past.
function dueEdges(due: number): readonly number[] {
  return [due - 2 * DAY_MS, due - DAY_MS, due, due + DAY_MS];
}

// The next moment after `now` at which a deadline's label or tone changes, or null when none
// will. Each change happens the millisecond after its edge (at the edge itself the label is still
// the one before).
export function nextDueChange(dues: readonly number[], now: number): number | null {
  let next: number | null = null;
  for (const due of dues) {
    for (const edge of dueEdges(due)) {
      const at = edge + 1;
      if (at > now && (next === null || at < next)) next = at;
    }
  }
  return next;
}

// Where `now` lies among a deadline's edges: 0 while the chip shows the date ahead, then "tmrw",
// "today", "overdue", and 4 once it shows the date past. Label and tone follow from it.
function duePhase(due: number, now: number): number {
  let phase = 0;
  for (const edge of dueEdges(due)) if (now > edge) phase++;
  return phase;
}

// Whether every deadline reads the same (label and tone) at `a` as at `b`.
export function sameDueLook(dues: readonly number[], a: number, b: number): boolean {
  for (const due of dues) if (duePhase(due, a) !== duePhase(due, b)) return false;
  return true;
}

// Where rows of the given heights start, in px from the list's top, and last the list's height.
export function rowTops(heights: readonly number[]): number[] {
  const tops = [0];
  for (const h of heights) tops.push(tops[tops.length - 1] + h);
  return tops;
}

// The first row whose bottom lies below `y`, in a list whose rows start at `tops` (see rowTops).
function rowAt(tops: readonly number[], y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The rows to draw of a list whose rows start at `tops` (see rowTops) when it is scrolled to
// `scrollTop` in an area `areaPx` high: those in view and `overscan` more beyond each edge, plus the
// `pinned` indices (negative or out-of-range ones are ignored), in ascending order.
export function rowWindow(
  tops: readonly number[],
  scrollTop: number,
  areaPx: number,
  overscan: number,
  pinned: readonly number[] = [],
): number[] {
  const count = tops.length - 1;
  if (count <= 0) return [];
  // A scroll position beyond the end (kept from a longer list) counts as the end.
  scrollTop = Math.max(0, Math.min(scrollTop, tops[count] - areaPx));
  const first = Math.max(0, rowAt(tops, scrollTop) - overscan);
  // The last row that starts above the area's bottom edge.
  const bottom = scrollTop + areaPx;
  let lastInView = rowAt(tops, bottom);
  if (lastInView > 0 && tops[lastInView] >= bottom) lastInView--;
  const last = Math.max(first, Math.min(count - 1, lastInView + overscan));
  const rows: number[] = [];
  for (let i = first; i <= last; i++) rows.push(i);
  const extra = pinned.filter((i, at) => i >= 0 && i < count && (i < first || i > last) && pinned.indexOf(i) === at);
  return extra.length === 0 ? rows : [...rows, ...extra].sort((a, b) => a - b);
}
