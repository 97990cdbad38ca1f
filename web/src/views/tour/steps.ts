// The cards of the quick tour, in order.
export interface TourStep {
  title: string;
  body: string;
  shortcut?: string;
}

export const TOUR_SEEN_KEY = 'orvix.tutorial.seen.v1';

export const tourSteps: TourStep[] = [
  {
    title: 'Welcome to Orvix',
    body: 'A focus workspace that survives reboots. Timers, tasks and notes are saved per workspace and replayed when you launch the app — nothing is lost on crash.',
  },
  {
    title: 'Workspaces',
    body: "Each workspace keeps its own tasks, notes and timers. Switch from the left rail. Hit the '+' next to Workspaces to create one for each project, mood or context.",
  },
  {
    title: 'Spawn timers',
    body: "Tap '+ New timer' on the centre stage. Timers run on wall-clock time — even if you close the laptop or reboot mid-session, the clock keeps ticking. Click the dial to pause / resume.",
    shortcut: "Spawn from palette: type 't 25m focus'",
  },
  {
    title: 'Tasks · priority & deadlines',
    body: "Add a task in the left rail. Click the dot to cycle priority (red → amber → grey), click '+ due' to attach a date/time. The list auto-sorts by priority then deadline. Drag the ⋮⋮ handle to reorder within a priority, double-click to rename.",
  },
  {
    title: 'Persistent notes',
    body: "Every keystroke autosaves. Toggle View / Edit for Markdown preview. Hit 'Pop' to break the current note out as an always-on-top sticky window — grab the amber header to drag it anywhere on screen.",
  },
  {
    title: 'Habits & streaks',
    body: 'Track daily habits (yes/no, counts, or amounts) with a 12-week heatmap, weekday breakdown, and 30-day sparkline. Skip-days preserve your streak — no guilt-tripping when life happens.',
    shortcut: 'Ctrl + H',
  },
  {
    title: 'Pop-out widgets',
    body: "Run 'widget timer', 'widget habits' or 'widget tasks' from the palette to pop any of them into a tiny always-on-top floating window. Drag the dark ⋮⋮ header to position over your code, browser or call window — they stay live while you work.",
  },
  {
    title: 'Light or dark, your call',
    body: "Toggle the ☼ / ☾ button in the top bar (or run 'theme' in the palette) to flip between matte-dark and warm-paper light. Choice is remembered between sessions.",
  },
  {
    title: 'Command palette',
    body: 'Everything is one shortcut away. Search notes, spawn timers, switch workspaces, open settings — type to filter.',
    shortcut: 'Ctrl + K',
  },
  {
    title: 'Settings & diagnostics',
    body: 'Tune ambient noise, focus mode, hotkeys and inspect crash logs from Settings. Open any time with Ctrl + , — the editor convention.',
    shortcut: 'Ctrl + ,',
  },
  {
    title: "You're ready",
    body: "Pin a workspace, start a timer, dump thoughts into a note. Orvix is the matte canvas — your work is the gloss. Re-open this tour from the command palette → 'help'.",
  },
];

// Whether the tour should open by itself: not when it was finished or skipped, and not when
// storage cannot be read (it would then open on every start).
export function tourDue(): boolean {
  try {
    return window.localStorage.getItem(TOUR_SEEN_KEY) !== '1';
  } catch {
    return false;
  }
}

export function markTourSeen(): void {
  try {
    window.localStorage.setItem(TOUR_SEEN_KEY, '1');
  } catch {
    // Unmarked: the tour opens again at the next start.
  }
}
