// The command client: one method per native command. Each method makes exactly one call and hands
// back its promise untouched (no conversion, caching, time-out or retry); errors reach the caller
// as the native text. Task and habit changes are announced to every window after they succeed.
import { emit, invoke, listen } from '../host';
import type * as T from './types';

export type * from './types';

export type ChangeEvent = 'task:changed' | 'habit:changed';

// Tells every window (this one included) that something changed; a failed emit is dropped.
export function broadcast(event: string): void {
  emit(event, {}).catch(() => {});
}

export async function invokeAndBroadcast<R>(
  cmd: string,
  args: Record<string, unknown>,
  event: ChangeEvent,
): Promise<R> {
  const result = await invoke<R>(cmd, args);
  broadcast(event);
  return result;
}

const task = <R>(cmd: string, args: Record<string, unknown>) =>
  invokeAndBroadcast<R>(cmd, args, 'task:changed');
const habit = <R>(cmd: string, args: Record<string, unknown>) =>
  invokeAndBroadcast<R>(cmd, args, 'habit:changed');

export const api = {
  ping: () => invoke<string>('ping', {}),
  runtime: () => invoke<T.RuntimeInfo>('get_runtime_info', {}),

  timerCreate: (args: T.TimerCreateArgs) => invoke<T.Timer>('timer_create', { args }),
  timerStart: (id: T.Id) => invoke<T.Timer>('timer_start', { id }),
  timerPause: (id: T.Id) => invoke<T.Timer>('timer_pause', { id }),
  timerResume: (id: T.Id) => invoke<T.Timer>('timer_resume', { id }),
  timerReset: (id: T.Id) => invoke<T.Timer>('timer_reset', { id }),
  timerDelete: (id: T.Id) => invoke<void>('timer_delete', { id }),
  timerList: () => invoke<T.Timer[]>('timer_list', {}),
  timerTick: () => invoke<T.TickResult>('timer_tick', {}),

  noteGet: (id: T.Id) => invoke<T.Note | null>('note_get', { id }),
  noteSave: (args: T.NoteSaveArgs) => invoke<T.Note>('note_save', { args }),
  noteDelete: (id: T.Id) => invoke<void>('note_delete', { id }),
  noteList: () => invoke<T.NoteSummary[]>('note_list', {}),
  noteSearch: (query: string, limit: number) =>
    invoke<T.SearchHit[]>('note_search', { query, limit }),
  noteSemanticSearch: (query: string, limit: number) =>
    invoke<T.SemanticHit[]>('note_semantic_search', { args: { query, limit } }),
  lastNoteForWorkspace: (workspaceId: T.Id) =>
    invoke<string | null>('last_note_for_workspace', { workspaceId }),

  openSticky: (noteId: T.Id) => invoke<void>('open_sticky', { noteId }),
  openTimerWidget: () => invoke<void>('open_timer_widget', {}),
  openHabitsWidget: () => invoke<void>('open_habits_widget', {}),
  openTasksWidget: () => invoke<void>('open_tasks_widget', {}),
  windowSetAlwaysOnTop: (label: string, on: boolean) =>
    invoke<void>('window_set_always_on_top', { label, on }),
  windowHide: (label: string) => invoke<void>('window_hide', { label }),
  windowClose: (label: string) => invoke<void>('window_close', { label }),

  revealDataDir: () => invoke<void>('reveal_data_dir', {}),
  resetAllData: () => invoke<void>('reset_all_data', {}),

  audioState: () => invoke<T.AudioState>('audio_state', {}),
  audioSetVolume: (volume: number) => invoke<T.AudioState>('audio_set_volume', { volume }),
  audioSetMuted: (muted: boolean) => invoke<T.AudioState>('audio_set_muted', { muted }),
  audioSetSound: (sound: T.CompletionSound) => invoke<T.AudioState>('audio_set_sound', { sound }),
  audioTest: () => invoke<void>('audio_test', {}),
  ambientSet: (kind: T.AmbientKind | null) => invoke<T.AudioState>('ambient_set', { args: { kind } }),
  ambientSetVolume: (volume: number) => invoke<T.AudioState>('ambient_set_volume', { volume }),

  focusState: () => invoke<T.FocusState>('focus_state', {}),
  focusSetDnd: (enabled: boolean) => invoke<T.FocusState>('focus_set_dnd', { enabled }),

  workspaceList: () => invoke<T.Workspace[]>('workspace_list', {}),
  workspaceCreate: (args: T.WorkspaceCreateArgs) => invoke<T.Workspace>('workspace_create', { args }),
  workspaceActivate: (id: T.Id) => invoke<void>('workspace_activate', { id }),
  workspaceActive: () => invoke<T.Workspace | null>('workspace_active', {}),

  eventsRecent: (limit: number) => invoke<T.OrvixEvent[]>('events_recent', { limit }),
  momentumSnapshot: (days: number) => invoke<T.DayStat[]>('momentum_snapshot', { days }),

  taskList: () => invoke<T.Task[]>('task_list', {}),
  taskCreate: (args: T.TaskCreateArgs) => task<T.Task>('task_create', { args }),
  taskToggle: (id: T.Id) => task<T.Task>('task_toggle', { id }),
  taskRename: (args: T.TaskRenameArgs) => task<T.Task>('task_rename', { args }),
  taskDelete: (id: T.Id) => task<void>('task_delete', { id }),
  taskReorder: (args: T.TaskReorderArgs) => task<T.Task[]>('task_reorder', { args }),
  taskSetPriority: (args: T.TaskSetPriorityArgs) => task<T.Task>('task_set_priority', { args }),
  taskSetDue: (args: T.TaskSetDueArgs) => task<T.Task>('task_set_due', { args }),

  habitList: () => invoke<T.Habit[]>('habit_list', {}),
  habitEntries: (args: T.HabitRangeArgs) => invoke<T.HabitEntry[]>('habit_entries', { args }),
  habitStats: (args: T.HabitStatsArgs) => invoke<T.HabitStats>('habit_stats', { args }),
  habitCreate: (args: T.HabitCreateArgs) => habit<T.Habit>('habit_create', { args }),
  habitUpdate: (args: T.HabitUpdateArgs) => habit<T.Habit>('habit_update', { args }),
  habitDelete: (id: T.Id) => habit<void>('habit_delete', { id }),
  habitLog: (args: T.HabitLogArgs) => habit<T.HabitEntry>('habit_log', { args }),
  habitClear: (args: T.HabitDayArgs) => habit<void>('habit_clear', { args }),
};

export const settingsApi = {
  get: () => invoke<T.SettingsView>('settings_get', {}),
  setTimerPresets: (presetsMin: number[]) =>
    invoke<number[]>('timer_presets_set', { args: { presets_min: presetsMin } }),
};

export const diagApi = {
  listCrashes: () => invoke<T.CrashEntry[]>('diag_list_crashes', {}),
  readCrash: (name: string) => invoke<string>('diag_read_crash', { args: { name } }),
  clearCrashes: () => invoke<number>('diag_clear_crashes', {}),
};

export const aiApi = {
  health: () => invoke<T.AiHealth>('ai_health', {}),
  settings: () => invoke<T.AiSettings>('ai_settings_get', {}),
  setModel: (model: string) => invoke<T.AiSettings>('ai_set_model', { model }),
  setEndpoint: (endpoint: string) => invoke<T.AiSettings>('ai_set_endpoint', { endpoint }),
  history: (limit = 20) => invoke<T.AiExchange[]>('ai_history', { limit }),
  cancel: (requestId: string) => invoke<boolean>('ai_cancel', { requestId }),
  ask,
};

// Asks the assistant and streams its answer: every "ai:chunk" of this request goes to `onChunk`
// until the command answers or the signal aborts; resolves with the whole answer text.
async function ask(prompt: string, options: T.AskOptions = {}): Promise<string> {
  const { includeContext = true, signal, onChunk } = options;
  const requestId = crypto.randomUUID();
  let listening = true;
  const unlisten = await listen<T.AiChunk>('ai:chunk', ({ payload }) => {
    if (listening && payload?.request_id === requestId) onChunk?.(payload.delta);
  });
  const stopListening = () => {
    if (!listening) return;
    listening = false;
    unlisten();
  };
  // The cancel may reach the program before the ask does; the program keeps it for the ask.
  const abort = () => {
    invoke<boolean>('ai_cancel', { requestId }).catch(() => {});
    stopListening();
  };
  if (signal?.aborted) abort();
  else signal?.addEventListener('abort', abort, { once: true });
  try {
    const result = await invoke<T.AskResult>('ai_ask', {
      args: { request_id: requestId, prompt, include_context: includeContext },
    });
    return result.text;
  } finally {
    signal?.removeEventListener('abort', abort);
    stopListening();
  }
}

// Logs a rejection that the caller does not handle itself, so that fire-and-forget calls never
// end as unhandled rejections: `api.audioTest().catch(logRejection('[settings]'))`.
export function logRejection(tag: string): (error: unknown) => void {
  return (error) => console.warn(tag, error);
}
