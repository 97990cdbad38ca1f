// The keyboard's way through the actions of task rows, shared by the journeys of each browser: two
// open tasks in a workspace of their own, the stops Tab and Shift+Tab should make through their
// rows, and what a person sees at each stop.
import type { Program } from './program';

// One stop of the keyboard focus: the control's name (its accessible label, else its tooltip, else
// its text; a deadline chip's "Due <date>" reads "Due …"), whether a focus ring is drawn around it
// and how opaque it is drawn, its own opacity times that of everything around it.
export interface Stop {
  name: string;
  ring: boolean;
  opacity: number;
}

// Reads the stop that has the focus. It runs in the page: it uses nothing from outside itself.
export function focusedStop(): Stop {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return { name: '(nothing)', ring: false, opacity: 0 };
  const raw = el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || '';
  const name = raw.startsWith('Due ') ? 'Due …' : raw.trim();
  const style = getComputedStyle(el);
  const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
  let opacity = 1;
  for (let node: Element | null = el; node; node = node.parentElement) {
    opacity *= Number(getComputedStyle(node).opacity);
  }
  return { name, ring, opacity };
}

// The open tasks "Beta" (no deadline) above "Alpha" (a deadline three days ahead), alone in a new
// active workspace.
export async function twoTaskRows(program: Program): Promise<void> {
  const ws = await program.value<{ id: string }>('workspace_create', { args: { name: `Keys ${Date.now()}` } });
  await program.value('workspace_activate', { id: ws.id });
  const alpha = await program.value<{ id: string; created_ms: number }>('task_create', { args: { title: 'Alpha' } });
  await program.value('task_set_due', { args: { id: alpha.id, due_ms: Date.now() + 3 * 86_400_000 } });
  // Newest first: Beta is made a millisecond later at least.
  while (Date.now() <= alpha.created_ms) await new Promise((resolve) => setTimeout(resolve, 1));
  await program.value('task_create', { args: { title: 'Beta' } });
}

// The stops from the first row's drag handle down to the add field, one row after the other.
export const ROW_STOPS = [
  // Beta
  'Drag handle',
  'priority med',
  'Mark done',
  'Set deadline',
  'Delete',
  // Alpha
  'Drag handle',
  'priority med',
  'Mark done',
  'Due …',
  'Clear deadline',
  'Delete',
  // The add field under the list
  'New task',
];

// From the add field (which has the focus), Shift+Tab up to the first row's handle, then Tab down
// to the add field again: the stops made, top to bottom for each way.
export async function walkRows(
  press: (back: boolean) => Promise<void>,
  read: () => Promise<Stop>,
): Promise<{ up: Stop[]; down: Stop[] }> {
  const up: Stop[] = [await read()];
  for (let i = 1; i < ROW_STOPS.length; i++) {
    await press(true);
    up.push(await read());
  }
  const down: Stop[] = [await read()];
  for (let i = 1; i < ROW_STOPS.length; i++) {
    await press(false);
    down.push(await read());
  }
  return { up: up.reverse(), down };
}
