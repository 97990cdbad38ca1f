// The main window's copy of the native state that several views show at once. The store keeps the
// records exactly as the commands answer them and never filters them: each view picks its own.
import { create } from 'zustand';
import { shallow } from 'zustand/shallow';
import { api } from '../api';
import type {
  AmbientKind,
  AudioState,
  CompletionSound,
  DayStat,
  FocusState,
  Id,
  NoteSummary,
  Priority,
  Task,
  Timer,
  Workspace,
} from '../api';

export const MOMENTUM_DAYS = 7;

interface Slices {
  workspaces: Workspace[];
  active: Workspace | null;
  timers: Timer[];
  notes: NoteSummary[];
  tasks: Task[];
  momentum: DayStat[];
  audio: AudioState | null;
  focus: FocusState | null;
}

export interface AppState extends Slices {
  ready: boolean;
  bootstrapErrors: string[];

  bootstrap(): Promise<void>;
  refreshTimers(): Promise<void>;
  refreshNotes(): Promise<void>;
  refreshTasks(): Promise<void>;
  refreshMomentum(): Promise<void>;
  activateWorkspace(id: Id): Promise<void>;
  lastNoteFor(workspaceId: Id): Promise<string | null>;
  setVolume(volume: number): Promise<void>;
  setMuted(muted: boolean): Promise<void>;
  setSound(sound: CompletionSound): Promise<void>;
  testAudio(): Promise<void>;
  setAmbient(kind: AmbientKind | null): Promise<void>;
  setAmbientVolume(volume: number): Promise<void>;
  setDnd(enabled: boolean): Promise<void>;
  createTask(title: string): Promise<void>;
  toggleTask(id: Id): Promise<void>;
  deleteTask(id: Id): Promise<void>;
  renameTask(id: Id, title: string): Promise<void>;
  reorderTasks(orderedIds: Id[]): Promise<void>;
  setTaskPriority(id: Id, priority: Priority): Promise<void>;
  setTaskDue(id: Id, dueMs: number | null): Promise<void>;
}

// The start-up slices in their fixed order (the order of `bootstrapErrors`), each with its command
// and the value it takes when the command fails or answers null.
type Slice = {
  [K in keyof Slices]: { name: K; load: () => Promise<Slices[K] | null>; fallback: () => Slices[K] };
}[keyof Slices];

const slices: readonly Slice[] = [
  { name: 'workspaces', load: () => api.workspaceList(), fallback: () => [] },
  { name: 'active', load: () => api.workspaceActive(), fallback: () => null },
  { name: 'timers', load: () => api.timerList(), fallback: () => [] },
  { name: 'notes', load: () => api.noteList(), fallback: () => [] },
  { name: 'tasks', load: () => api.taskList(), fallback: () => [] },
  { name: 'momentum', load: () => api.momentumSnapshot(MOMENTUM_DAYS), fallback: () => [] },
  { name: 'audio', load: () => api.audioState(), fallback: () => null },
  { name: 'focus', load: () => api.focusState(), fallback: () => null },
];

// Starts a command without letting a synchronous throw escape as anything but a rejection.
function attempt<T>(load: () => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(load());
  } catch (error) {
    return Promise.reject(error);
  }
}

// The tasks named by `orderedIds` in that order (unknown ids skipped), then every other task in
// its current order.
export function reorderLocally(tasks: readonly Task[], orderedIds: readonly Id[]): Task[] {
  const byId = new Map(tasks.map((t) => [t.id, t]));
  const placed = new Set<Id>();
  const front: Task[] = [];
  for (const id of orderedIds) {
    const task = byId.get(id);
    if (task && !placed.has(id)) {
      placed.add(id);
      front.push(task);
    }
  }
  return [...front, ...tasks.filter((t) => !placed.has(t.id))];
}

// `next` with every task that did not change since `prev` kept as the object it was, and `prev`
// itself when nothing changed: the rows of unchanged tasks are not drawn again when the program
// answers a change with the whole list.
export function keepUnchangedTasks(prev: readonly Task[], next: Task[]): Task[] {
  const before = new Map(prev.map((t) => [t.id, t]));
  let same = prev.length === next.length;
  const kept = next.map((task, i) => {
    const old = before.get(task.id);
    const result = old !== undefined && shallow(old, task) ? old : task;
    if (result !== prev[i]) same = false;
    return result;
  });
  return same ? (prev as Task[]) : kept;
}

export const useAppStore = create<AppState>()((set, get) => {
  // A refresh keeps the previous value when its command fails, and says so on the console.
  const refresh =
    <K extends keyof Slices>(tag: string, key: K, load: () => Promise<Slices[K]>) =>
    async () => {
      try {
        const value = await load();
        set({ [key]: value } as Pick<Slices, K>);
      } catch (error) {
        console.warn(`[${tag}] failed:`, error);
      }
    };

  return {
    ready: false,
    bootstrapErrors: [],
    workspaces: [],
    active: null,
    timers: [],
    notes: [],
    tasks: [],
    momentum: [],
    audio: null,
    focus: null,

    async bootstrap() {
      const outcomes = await Promise.allSettled(slices.map((slice) => attempt<unknown>(slice.load)));
      const errors: string[] = [];
      const next: Partial<Slices> = {};
      outcomes.forEach((outcome, i) => {
        const slice = slices[i];
        if (outcome.status === 'rejected') {
          errors.push(slice.name);
          console.error(`[bootstrap] slice "${slice.name}" failed:`, outcome.reason);
        }
        const value = outcome.status === 'fulfilled' ? outcome.value : null;
        (next as Record<string, unknown>)[slice.name] = value ?? slice.fallback();
      });
      set({ ...next, bootstrapErrors: errors, ready: true });
    },

    refreshTimers: refresh('refreshTimers', 'timers', async () => (await api.timerTick()).timers),
    refreshNotes: refresh('refreshNotes', 'notes', () => api.noteList()),
    refreshTasks: refresh('refreshTasks', 'tasks', async () => keepUnchangedTasks(get().tasks, await api.taskList())),
    refreshMomentum: refresh('refreshMomentum', 'momentum', () =>
      api.momentumSnapshot(MOMENTUM_DAYS),
    ),

    async activateWorkspace(id) {
      await api.workspaceActivate(id);
      const active = await api.workspaceActive();
      set({ active });
      await get().refreshTimers();
      await get().refreshNotes();
      await get().refreshTasks();
    },

    lastNoteFor: (workspaceId) => api.lastNoteForWorkspace(workspaceId),

    async setVolume(volume) {
      set({ audio: await api.audioSetVolume(volume) });
    },
    async setMuted(muted) {
      set({ audio: await api.audioSetMuted(muted) });
    },
    async setSound(sound) {
      set({ audio: await api.audioSetSound(sound) });
    },
    async testAudio() {
      await api.audioTest();
    },
    async setAmbient(kind) {
      set({ audio: await api.ambientSet(kind) });
    },
    async setAmbientVolume(volume) {
      set({ audio: await api.ambientSetVolume(volume) });
    },
    async setDnd(enabled) {
      set({ focus: await api.focusSetDnd(enabled) });
    },

    async createTask(title) {
      const trimmed = title.trim();
      if (!trimmed) return;
      await api.taskCreate({ title: trimmed });
      await get().refreshTasks();
    },
    async toggleTask(id) {
      await api.taskToggle(id);
      await Promise.all([get().refreshTasks(), get().refreshMomentum()]);
    },
    async deleteTask(id) {
      await api.taskDelete(id);
      await get().refreshTasks();
    },
    async renameTask(id, title) {
      const trimmed = title.trim();
      if (!trimmed) return;
      await api.taskRename({ id, title: trimmed });
      await get().refreshTasks();
    },
    async reorderTasks(orderedIds) {
      set({ tasks: reorderLocally(get().tasks, orderedIds) });
      const tasks = keepUnchangedTasks(get().tasks, await api.taskReorder({ ordered_ids: orderedIds }));
      if (tasks !== get().tasks) set({ tasks });
    },
    async setTaskPriority(id, priority) {
      await api.taskSetPriority({ id, priority });
      await get().refreshTasks();
    },
    async setTaskDue(id, dueMs) {
      await api.taskSetDue({ id, due_ms: dueMs });
      await get().refreshTasks();
    },
  };
});

// The main window's start-up commands leave as soon as its code has run, before anything is
// drawn, so their answers are on the way (often already here) while the first drawing is made.
// The window's first mount takes that start instead of sending the commands again; any later
// mount (and a page that never started early) sends them itself.
let startedEarly: Promise<void> | null = null;

export function startBootstrapEarly(): Promise<void> {
  startedEarly = useAppStore.getState().bootstrap();
  return startedEarly;
}

export function takeBootstrap(): Promise<void> {
  const started = startedEarly ?? useAppStore.getState().bootstrap();
  startedEarly = null;
  return started;
}
