// The command palette's rows: built from the application store for the current query, scored
// against it and ranked.
import { api, type AmbientKind, type AudioState, type NoteSummary, type Task, type Timer, type Workspace } from '../../api';
import { updater } from '../../host';
import { alertDialog, confirmDialog } from '../../lib/dialog';
import { useAppStore } from '../../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../../store/overlays';
import { useThemeStore, type Theme } from '../../theme/theme';

export type PaletteGroup = 'Create' | 'Timers' | 'Tasks' | 'Notes' | 'Workspaces' | 'System';

export interface PaletteAction {
  id: string;
  group: PaletteGroup;
  glyph: string;
  title: string;
  subtitle?: string;
  keywords: string;
  run: () => void | Promise<void>;
}

export const groupOrder: Record<PaletteGroup, number> = {
  Create: 0,
  Timers: 1,
  Tasks: 2,
  Notes: 3,
  Workspaces: 4,
  System: 5,
};

export const palettePresets = [
  { label: '25m Focus', minutes: 25, color: '#7c9cff' },
  { label: '50m Deep', minutes: 50, color: '#a8bdff' },
  { label: '90m Deep Work', minutes: 90, color: '#e8b86d' },
  { label: '5m Break', minutes: 5, color: '#7dd6a8' },
] as const;

export const RECAP_PROMPT =
  "Give me a brief recap of what I did today. Highlight completed timers, tasks I finished, and one suggestion for what to do next based on what's open.";

export const MAX_ROWS = 80;
const MAX_NOTES = 20;
const DRAFT_ID = 'ai.ask.draft';

const ambientRows: { kind: AmbientKind; label: string }[] = [
  { kind: 'pink', label: 'Pink' },
  { kind: 'brown', label: 'Brown' },
  { kind: 'white', label: 'White' },
];

const q = (text: string) => `"${text}"`;

// How well a query matches a row's keywords: 0 for no match, more is better. An empty query
// matches everything equally.
export function scoreAction(keywords: string, query: string): number {
  if (query === '') return 1;
  const needle = query.toLowerCase();
  const at = keywords.indexOf(needle);
  if (at >= 0) return 1000 - at + (at === 0 || keywords[at - 1] === ' ' ? 50 : 0);
  let gaps = 0;
  let previous = -1;
  for (const ch of needle) {
    const found = keywords.indexOf(ch, previous + 1);
    if (found < 0) return 0;
    if (previous >= 0) gaps += found - previous - 1;
    previous = found;
  }
  return Math.max(1, 500 - 4 * gaps);
}

// The question of a query that starts with "?", or null.
export function draftQuestion(query: string): string | null {
  const trimmed = query.trim();
  if (!trimmed.startsWith('?')) return null;
  const question = trimmed.slice(1).trim();
  return question === '' ? null : question;
}

// The rows that match, best first; ties keep the group order, then the order of building.
export function rankActions(actions: readonly PaletteAction[], query: string): PaletteAction[] {
  const question = query.trim().startsWith('?') ? query.trim().slice(1).trim() : query;
  return actions
    .map((action, index) => ({
      action,
      index,
      score: scoreAction(action.keywords, action.id === DRAFT_ID ? question : query),
    }))
    .filter((row) => row.score > 0)
    .sort(
      (a, b) =>
        b.score - a.score ||
        groupOrder[a.action.group] - groupOrder[b.action.group] ||
        a.index - b.index,
    )
    .slice(0, MAX_ROWS)
    .map((row) => row.action);
}

export interface PaletteSources {
  workspaces: readonly Workspace[];
  active: Workspace | null;
  timers: readonly Timer[];
  notes: readonly NoteSummary[];
  tasks: readonly Task[];
  audio: AudioState | null;
  theme: Theme;
}

// The update check of the palette: says what it found in the program's own dialogs.
export async function checkForUpdatesNow(): Promise<void> {
  try {
    const update = await updater.check();
    if (!update) {
      await alertDialog("You're on the latest version of Orvix.");
      return;
    }
    const message = `Orvix ${update.version} is available. Download and install now? Orvix will relaunch.`;
    if (await confirmDialog(message, { confirmLabel: 'Install' })) {
      await updater.downloadAndInstall();
    }
  } catch (error) {
    await alertDialog(`Update check failed: ${String(error)}`);
  }
}

const store = () => useAppStore.getState();

function timerToggleTitle(timer: Timer): string {
  if (timer.status === 'running') return `Pause ${q(timer.name)}`;
  if (timer.status === 'paused') return `Resume ${q(timer.name)}`;
  return `Start ${q(timer.name)}`;
}

async function toggleTimer(timer: Timer): Promise<void> {
  if (timer.status === 'running') await api.timerPause(timer.id);
  else if (timer.status === 'paused') await api.timerResume(timer.id);
  else await api.timerStart(timer.id);
  await store().refreshTimers();
}

// Every row for the current state and query, in the order of building (which breaks ties).
export function buildActions(src: PaletteSources, query: string): PaletteAction[] {
  const rows: PaletteAction[] = [];
  const text = query.trim();

  for (const timer of src.timers) {
    rows.push({
      id: `timer.toggle.${timer.id}`,
      group: 'Timers',
      glyph: '⏱',
      title: timerToggleTitle(timer),
      subtitle: `${Math.round(timer.remaining_ms / 60_000)}m remaining`,
      keywords: `timer ${timer.name} ${timer.status}`.toLowerCase(),
      run: () => toggleTimer(timer),
    });
    rows.push({
      id: `timer.reset.${timer.id}`,
      group: 'Timers',
      glyph: '↺',
      title: `Reset ${q(timer.name)}`,
      keywords: `timer reset ${timer.name}`.toLowerCase(),
      run: async () => {
        await api.timerReset(timer.id);
        await store().refreshTimers();
      },
    });
  }

  const activeId = src.active?.id ?? null;
  for (const task of src.tasks) {
    if (activeId !== null && task.workspace_id !== null && task.workspace_id !== activeId) continue;
    const done = task.status === 'done';
    rows.push({
      id: `task.toggle.${task.id}`,
      group: 'Tasks',
      glyph: done ? '✓' : '○',
      title: done ? `Reopen ${q(task.title)}` : `Complete ${q(task.title)}`,
      keywords: `task ${task.title} ${task.status}`.toLowerCase(),
      run: () => store().toggleTask(task.id),
    });
  }

  for (const note of src.notes.slice(0, MAX_NOTES)) {
    const title = note.title || 'Untitled';
    rows.push({
      id: `note.open.${note.id}`,
      group: 'Notes',
      glyph: '✎',
      title,
      subtitle: 'Open in sticky window',
      keywords: `note ${title}`.toLowerCase(),
      run: () => api.openSticky(note.id),
    });
  }

  for (const workspace of src.workspaces) {
    if (workspace.id === activeId) continue;
    rows.push({
      id: `ws.activate.${workspace.id}`,
      group: 'Workspaces',
      glyph: '◆',
      title: `Switch to ${q(workspace.name)}`,
      keywords: `workspace ${workspace.name}`.toLowerCase(),
      run: () => store().activateWorkspace(workspace.id),
    });
  }

  for (const preset of palettePresets) {
    rows.push({
      id: `create.timer.${preset.label}`,
      group: 'Create',
      glyph: '+',
      title: `New timer · ${preset.label}`,
      keywords: `new timer ${preset.label} ${preset.minutes}m`.toLowerCase(),
      run: async () => {
        const timer = await api.timerCreate({
          name: preset.label,
          duration_ms: preset.minutes * 60_000,
          color: preset.color,
        });
        await api.timerStart(timer.id);
        await store().refreshTimers();
      },
    });
  }

  if (text !== '') {
    rows.push({
      id: `create.task.${text}`,
      group: 'Create',
      glyph: '+',
      title: `New task: ${q(text)}`,
      keywords: `new task ${text}`.toLowerCase(),
      // Made in the active workspace, as every task the store creates.
      run: async () => {
        await store().createTask(text);
        await store().refreshMomentum();
      },
    });
  }

  const question = draftQuestion(query);
  if (question !== null) {
    rows.push({
      id: DRAFT_ID,
      group: 'Create',
      glyph: '✦',
      title: `Ask Orvix: ${q(question)}`,
      subtitle: 'stream a reply from your local LLM',
      keywords: `ask orvix ai ${question}`.toLowerCase(),
      run: () => usePaletteStore.getState().ask(question),
    });
  }

  const dark = src.theme === 'dark';
  rows.push(
    {
      id: 'ai.ask',
      group: 'System',
      glyph: '✦',
      title: 'Ask Orvix…',
      subtitle: 'open the local-LLM pane',
      keywords: 'ask orvix ai llm chat question',
      run: () => usePaletteStore.getState().ask(''),
    },
    {
      id: 'ai.recap',
      group: 'System',
      glyph: '✦',
      title: 'Recap today',
      subtitle: "summarize today's events, timers, and tasks",
      keywords: 'recap summary today summarize day',
      run: () => usePaletteStore.getState().ask(RECAP_PROMPT),
    },
    {
      id: 'ai.history',
      group: 'System',
      glyph: '✦',
      title: 'Ask history',
      subtitle: 'browse recent exchanges with Orvix',
      keywords: 'ask history past previous conversations exchanges log',
      run: () => usePaletteStore.getState().askHistory(),
    },
    {
      id: 'system.settings',
      group: 'System',
      glyph: '⚙',
      title: 'Settings',
      subtitle: 'AI · timers · audio · focus  ·  Ctrl+,',
      keywords: 'settings preferences config ollama endpoint model audio focus dnd',
      run: () => useSettingsStore.getState().setOpen(true),
    },
    {
      id: 'system.habits',
      group: 'System',
      glyph: '✓',
      title: 'Open habits tracker',
      subtitle: 'daily check-ins · heatmap · streaks  ·  Ctrl+H',
      keywords: 'habits habit tracker streak daily routine checkin chart heatmap',
      run: () => useHabitsPaneStore.getState().show(),
    },
    {
      id: 'system.theme',
      group: 'System',
      glyph: dark ? '☼' : '☾',
      title: dark ? 'Switch to light theme' : 'Switch to dark theme',
      subtitle: 'palette flips instantly · persisted',
      keywords: 'theme dark light mode appearance contrast',
      run: () => useThemeStore.getState().toggleTheme(),
    },
    {
      id: 'widget.habits',
      group: 'System',
      glyph: '❑',
      title: 'Pop up habits widget',
      subtitle: 'floating always-on-top mini tracker',
      keywords: 'widget habits popup floating tracker',
      run: () => api.openHabitsWidget(),
    },
    {
      id: 'widget.tasks',
      group: 'System',
      glyph: '❑',
      title: 'Pop up tasks widget',
      subtitle: 'floating always-on-top mini task list',
      keywords: 'widget tasks popup floating todo',
      run: () => api.openTasksWidget(),
    },
  );

  if (src.audio?.available) {
    const playing = src.audio.ambient;
    for (const { kind, label } of ambientRows) {
      rows.push({
        id: `ambient.${kind}`,
        group: 'System',
        glyph: '♒',
        title: `Play ${label} noise`,
        subtitle: playing === kind ? 'currently playing' : undefined,
        keywords: `ambient noise ${kind} background focus`,
        run: () => store().setAmbient(kind),
      });
    }
    if (playing !== null) {
      rows.push({
        id: 'ambient.off',
        group: 'System',
        glyph: '♒',
        title: 'Stop ambient noise',
        keywords: 'ambient noise off stop silence',
        run: () => store().setAmbient(null),
      });
    }
  }

  rows.push(
    {
      id: 'system.timer-widget',
      group: 'System',
      glyph: '▣',
      title: 'Open floating timer widget',
      keywords: 'widget timer floating window',
      run: () => api.openTimerWidget(),
    },
    {
      id: 'system.audio-test',
      group: 'System',
      glyph: '♪',
      title: 'Test completion ding',
      keywords: 'audio sound test ding',
      run: () => store().testAudio(),
    },
    {
      id: 'system.refresh',
      group: 'System',
      glyph: '⟳',
      title: 'Refresh all panels',
      keywords: 'refresh reload sync',
      run: async () => {
        const s = store();
        await Promise.all([s.refreshTimers(), s.refreshTasks(), s.refreshNotes(), s.refreshMomentum()]);
      },
    },
    {
      id: 'system.help',
      group: 'System',
      glyph: '?',
      title: 'Show quick tour',
      subtitle: 'first-run walkthrough — re-openable any time',
      keywords: 'help tour tutorial walkthrough onboarding intro guide',
      run: () => useTourStore.getState().show(),
    },
    {
      id: 'system.updates',
      group: 'System',
      glyph: '⇪',
      title: 'Check for updates',
      subtitle: 'downloads + verifies signed release if newer',
      keywords: 'update updates upgrade version download install latest',
      run: checkForUpdatesNow,
    },
    {
      id: 'system.reset',
      group: 'System',
      glyph: '⌫',
      title: 'Reset Orvix (clear all local data)',
      subtitle: 'Settings → Diagnostics · last resort if the app is stuck',
      keywords: 'reset wipe clear erase factory clean stuck recover broken fix repair',
      run: () => useSettingsStore.getState().openOn('diag'),
    },
  );

  return rows;
}
