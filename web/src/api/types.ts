// The records the commands answer with, as JSON objects keyed by the native field names.

export type Id = string;

export interface RuntimeInfo {
  version: string;
  data_dir: string;
  event_count: number;
}

export interface Workspace {
  id: Id;
  name: string;
  color: string;
  created_ms: number;
}

export interface Note {
  id: Id;
  workspace_id: string;
  title: string;
  body: string;
  updated_ms: number;
}

export interface NoteSummary {
  id: Id;
  workspace_id: string | null;
  title: string;
  updated_ms: number;
}

export interface SearchHit {
  id: Id;
  workspace_id: string;
  title: string;
  snippet: string;
  rank: number;
}

export interface SemanticHit {
  id: Id;
  title: string;
  workspace_id: string | null;
  score: number;
}

export type TaskStatus = 'todo' | 'done';
export type Priority = 'high' | 'med' | 'low';

export interface Task {
  id: Id;
  workspace_id: string | null;
  title: string;
  status: TaskStatus;
  created_ms: number;
  completed_ms: number | null;
  priority: Priority;
  due_ms: number | null;
}

export type TimerStatus = 'idle' | 'running' | 'paused' | 'completed' | 'cancelled';

export interface Timer {
  id: Id;
  name: string;
  color: string;
  duration_ms: number;
  status: TimerStatus;
  started_at_ms: number | null;
  paused_total_ms: number;
  paused_at_ms: number | null;
  workspace_id: string | null;
  parent_id: string | null;
  group_id: string | null;
  task_id: string | null;
  remaining_ms: number;
}

export interface TickResult {
  completed: Id[];
  timers: Timer[];
}

export type HabitKind = 'bool' | 'count' | 'amount';

export interface Habit {
  id: Id;
  workspace_id: string | null;
  name: string;
  kind: HabitKind;
  target: number | null;
  unit: string | null;
  color: string;
  created_ms: number;
  archived: boolean;
}

export interface HabitEntry {
  habit_id: Id;
  day: string;
  value: number;
  skipped: boolean;
  updated_ms: number;
}

export interface HabitStats {
  habit_id: Id;
  current_streak: number;
  best_streak: number;
  completion_30d: number;
  completion_all: number;
  total_completions: number;
  weekday_rate: number[];
  sparkline_30d: number[];
}

export interface DayStat {
  date: string;
  start_ms: number;
  completed_timers: number;
  completed_tasks: number;
  focus_ms: number;
}

export interface OrvixEvent {
  id: number;
  ts_ms: number;
  kind: string;
  payload: Record<string, unknown> | null;
}

export type CompletionSound = 'classic' | 'chime' | 'bell' | 'beep' | 'soft';
export type AmbientKind = 'white' | 'pink' | 'brown';

export interface AudioState {
  volume: number;
  ambient_volume: number;
  sound: CompletionSound;
  ambient: AmbientKind | null;
  muted: boolean;
  available: boolean;
}

export interface FocusState {
  dnd: boolean | null;
  supported: boolean;
}

export interface SettingsView {
  ai_endpoint: string;
  ai_model: string;
  installed_models: string[];
  timer_presets_min: number[];
  audio_volume: number;
  audio_muted: boolean;
  focus_dnd: boolean | null;
  focus_dnd_supported: boolean;
}

export interface CrashEntry {
  name: string;
  ts_ms: number;
  size_bytes: number;
  snippet: string;
}

export interface AiHealth {
  available: boolean;
  endpoint: string;
  model: string;
  installed_models: string[];
  error: string | null;
}

export interface AiSettings {
  endpoint: string;
  model: string;
}

export interface AiExchange {
  id: string;
  ts_ms: number;
  prompt: string;
  response: string;
  model: string;
}

// Argument records (sent under `args`, snake-case fields).

export interface TimerCreateArgs {
  name: string;
  duration_ms: number;
  task_id?: string | null;
  workspace_id?: string | null;
  color?: string;
}

export interface NoteSaveArgs {
  title: string;
  body: string;
  id?: string;
  workspace_id?: string | null;
}

export interface WorkspaceCreateArgs {
  name: string;
  color?: string;
}

export interface TaskCreateArgs {
  title: string;
  workspace_id?: string | null;
}

export interface TaskRenameArgs {
  id: Id;
  title: string;
}

export interface TaskReorderArgs {
  ordered_ids: Id[];
  workspace_id?: string | null;
}

export interface TaskSetPriorityArgs {
  id: Id;
  priority: Priority;
}

export interface TaskSetDueArgs {
  id: Id;
  due_ms: number | null;
}

export interface HabitCreateArgs {
  name: string;
  kind: HabitKind;
  color?: string;
  workspace_id?: string | null;
  target?: number | null;
  unit?: string | null;
}

export interface HabitUpdateArgs {
  id: Id;
  name?: string;
  color?: string;
  target?: number | null;
  unit?: string | null;
}

export interface HabitLogArgs {
  habit_id: Id;
  day: string;
  value: number;
  skipped?: boolean;
}

export interface HabitDayArgs {
  habit_id: Id;
  day: string;
}

export interface HabitRangeArgs {
  habit_id: Id;
  from_day: string;
  to_day: string;
}

export interface HabitStatsArgs {
  habit_id: Id;
  today: string;
}

export interface AskResult {
  request_id: string;
  text: string;
}

// Payload of "ai:chunk": one piece of a streaming answer.
export interface AiChunk {
  request_id: string;
  delta: string;
}

// Payload of "ai:done": the end of an answer's stream.
export interface AiDone {
  request_id: string;
  text: string;
  cancelled: boolean;
  model: string;
}

export interface AskOptions {
  // Whether the user's current work goes with the question (true when not given).
  includeContext?: boolean;
  // Aborting it cancels the ask and stops its pieces at once.
  signal?: AbortSignal;
  // Called with each piece of the answer, in order of arrival.
  onChunk?: (delta: string) => void;
}
