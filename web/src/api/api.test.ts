import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { listen, useTransport } from '../host';
import { aiApi, api, broadcast, diagApi, invokeAndBroadcast, logRejection, settingsApi } from '.';

let fake: FakeHost;

beforeEach(() => {
  fake = createFakeHost();
});

afterEach(() => {
  useTransport(null);
});

type Call = () => Promise<unknown>;

// method, the call, the command it must send, the arguments it must send
const calls: [string, Call, string, Record<string, unknown>][] = [
  ['api.ping', () => api.ping(), 'ping', {}],
  ['api.runtime', () => api.runtime(), 'get_runtime_info', {}],
  [
    'api.timerCreate',
    () => api.timerCreate({ name: 'Deep work', duration_ms: 1500000, task_id: 't1', color: '#e8b86d' }),
    'timer_create',
    { args: { name: 'Deep work', duration_ms: 1500000, task_id: 't1', color: '#e8b86d' } },
  ],
  ['api.timerStart', () => api.timerStart('a'), 'timer_start', { id: 'a' }],
  ['api.timerPause', () => api.timerPause('a'), 'timer_pause', { id: 'a' }],
  ['api.timerResume', () => api.timerResume('a'), 'timer_resume', { id: 'a' }],
  ['api.timerReset', () => api.timerReset('a'), 'timer_reset', { id: 'a' }],
  ['api.timerDelete', () => api.timerDelete('a'), 'timer_delete', { id: 'a' }],
  ['api.timerList', () => api.timerList(), 'timer_list', {}],
  ['api.timerTick', () => api.timerTick(), 'timer_tick', {}],
  ['api.noteGet', () => api.noteGet('n'), 'note_get', { id: 'n' }],
  [
    'api.noteSave',
    () => api.noteSave({ id: 'n', title: 'T', body: 'B', workspace_id: 'w' }),
    'note_save',
    { args: { id: 'n', title: 'T', body: 'B', workspace_id: 'w' } },
  ],
  ['api.noteDelete', () => api.noteDelete('n'), 'note_delete', { id: 'n' }],
  ['api.noteList', () => api.noteList(), 'note_list', {}],
  ['api.noteSearch', () => api.noteSearch('plan', 5), 'note_search', { query: 'plan', limit: 5 }],
  [
    'api.noteSemanticSearch',
    () => api.noteSemanticSearch('plan', 8),
    'note_semantic_search',
    { args: { query: 'plan', limit: 8 } },
  ],
  [
    'api.lastNoteForWorkspace',
    () => api.lastNoteForWorkspace('w'),
    'last_note_for_workspace',
    { workspaceId: 'w' },
  ],
  ['api.openSticky', () => api.openSticky('n-1'), 'open_sticky', { noteId: 'n-1' }],
  ['api.openTimerWidget', () => api.openTimerWidget(), 'open_timer_widget', {}],
  ['api.openHabitsWidget', () => api.openHabitsWidget(), 'open_habits_widget', {}],
  ['api.openTasksWidget', () => api.openTasksWidget(), 'open_tasks_widget', {}],
  [
    'api.windowSetAlwaysOnTop',
    () => api.windowSetAlwaysOnTop('timer-widget', true),
    'window_set_always_on_top',
    { label: 'timer-widget', on: true },
  ],
  ['api.windowHide', () => api.windowHide('tasks-widget'), 'window_hide', { label: 'tasks-widget' }],
  ['api.windowClose', () => api.windowClose('sticky-a'), 'window_close', { label: 'sticky-a' }],
  ['api.revealDataDir', () => api.revealDataDir(), 'reveal_data_dir', {}],
  ['api.resetAllData', () => api.resetAllData(), 'reset_all_data', {}],
  ['api.audioState', () => api.audioState(), 'audio_state', {}],
  ['api.audioSetVolume', () => api.audioSetVolume(0.4), 'audio_set_volume', { volume: 0.4 }],
  ['api.audioSetMuted', () => api.audioSetMuted(true), 'audio_set_muted', { muted: true }],
  ['api.audioSetSound', () => api.audioSetSound('bell'), 'audio_set_sound', { sound: 'bell' }],
  ['api.audioTest', () => api.audioTest(), 'audio_test', {}],
  ['api.ambientSet', () => api.ambientSet('pink'), 'ambient_set', { args: { kind: 'pink' } }],
  ['api.ambientSet (off)', () => api.ambientSet(null), 'ambient_set', { args: { kind: null } }],
  ['api.ambientSetVolume', () => api.ambientSetVolume(0.2), 'ambient_set_volume', { volume: 0.2 }],
  ['api.focusState', () => api.focusState(), 'focus_state', {}],
  ['api.focusSetDnd', () => api.focusSetDnd(true), 'focus_set_dnd', { enabled: true }],
  ['api.workspaceList', () => api.workspaceList(), 'workspace_list', {}],
  [
    'api.workspaceCreate',
    () => api.workspaceCreate({ name: 'Writing', color: '#7dd6a8' }),
    'workspace_create',
    { args: { name: 'Writing', color: '#7dd6a8' } },
  ],
  ['api.workspaceActivate', () => api.workspaceActivate('w'), 'workspace_activate', { id: 'w' }],
  ['api.workspaceActive', () => api.workspaceActive(), 'workspace_active', {}],
  ['api.eventsRecent', () => api.eventsRecent(50), 'events_recent', { limit: 50 }],
  ['api.taskList', () => api.taskList(), 'task_list', {}],
  ['api.momentumSnapshot', () => api.momentumSnapshot(14), 'momentum_snapshot', { days: 14 }],
  ['api.habitList', () => api.habitList(), 'habit_list', {}],
  [
    'api.habitEntries',
    () => api.habitEntries({ habit_id: 'h', from_day: '2025-01-01', to_day: '2025-01-31' }),
    'habit_entries',
    { args: { habit_id: 'h', from_day: '2025-01-01', to_day: '2025-01-31' } },
  ],
  [
    'api.habitStats',
    () => api.habitStats({ habit_id: 'h', today: '2025-02-03' }),
    'habit_stats',
    { args: { habit_id: 'h', today: '2025-02-03' } },
  ],
  [
    'api.taskCreate',
    () => api.taskCreate({ title: 'Write', workspace_id: 'w' }),
    'task_create',
    { args: { title: 'Write', workspace_id: 'w' } },
  ],
  ['api.taskToggle', () => api.taskToggle('t'), 'task_toggle', { id: 't' }],
  [
    'api.taskRename',
    () => api.taskRename({ id: 't', title: 'Edit' }),
    'task_rename',
    { args: { id: 't', title: 'Edit' } },
  ],
  ['api.taskDelete', () => api.taskDelete('t'), 'task_delete', { id: 't' }],
  [
    'api.taskReorder',
    () => api.taskReorder({ ordered_ids: ['b', 'a'], workspace_id: null }),
    'task_reorder',
    { args: { ordered_ids: ['b', 'a'], workspace_id: null } },
  ],
  [
    'api.taskSetPriority',
    () => api.taskSetPriority({ id: 't', priority: 'high' }),
    'task_set_priority',
    { args: { id: 't', priority: 'high' } },
  ],
  [
    'api.taskSetDue (clear)',
    () => api.taskSetDue({ id: 't', due_ms: null }),
    'task_set_due',
    { args: { id: 't', due_ms: null } },
  ],
  [
    'api.habitCreate',
    () => api.habitCreate({ name: 'Read', kind: 'count', target: 20, unit: 'pages' }),
    'habit_create',
    { args: { name: 'Read', kind: 'count', target: 20, unit: 'pages' } },
  ],
  [
    'api.habitUpdate',
    () => api.habitUpdate({ id: 'h', name: 'Read more' }),
    'habit_update',
    { args: { id: 'h', name: 'Read more' } },
  ],
  ['api.habitDelete', () => api.habitDelete('h'), 'habit_delete', { id: 'h' }],
  [
    'api.habitLog',
    () => api.habitLog({ habit_id: 'h', day: '2025-02-03', value: 1, skipped: false }),
    'habit_log',
    { args: { habit_id: 'h', day: '2025-02-03', value: 1, skipped: false } },
  ],
  [
    'api.habitClear',
    () => api.habitClear({ habit_id: 'h', day: '2025-02-03' }),
    'habit_clear',
    { args: { habit_id: 'h', day: '2025-02-03' } },
  ],
  ['settingsApi.get', () => settingsApi.get(), 'settings_get', {}],
  [
    'settingsApi.setTimerPresets',
    () => settingsApi.setTimerPresets([5, 25]),
    'timer_presets_set',
    { args: { presets_min: [5, 25] } },
  ],
  ['diagApi.listCrashes', () => diagApi.listCrashes(), 'diag_list_crashes', {}],
  ['diagApi.readCrash', () => diagApi.readCrash('17.log'), 'diag_read_crash', { args: { name: '17.log' } }],
  ['diagApi.clearCrashes', () => diagApi.clearCrashes(), 'diag_clear_crashes', {}],
  ['aiApi.health', () => aiApi.health(), 'ai_health', {}],
  ['aiApi.settings', () => aiApi.settings(), 'ai_settings_get', {}],
  ['aiApi.setModel', () => aiApi.setModel('llama3'), 'ai_set_model', { model: 'llama3' }],
  [
    'aiApi.setEndpoint',
    () => aiApi.setEndpoint('http://127.0.0.1:11434'),
    'ai_set_endpoint',
    { endpoint: 'http://127.0.0.1:11434' },
  ],
  ['aiApi.history (no limit given)', () => aiApi.history(), 'ai_history', { limit: 20 }],
  ['aiApi.history', () => aiApi.history(5), 'ai_history', { limit: 5 }],
  ['aiApi.cancel', () => aiApi.cancel('r1'), 'ai_cancel', { requestId: 'r1' }],
];

describe('command client', () => {
  it.each(calls)('%s sends exactly one command with its arguments', async (_, call, cmd, args) => {
    fake.page('main');
    const result = { answered: cmd };
    fake.answer(cmd, { value: result });
    await expect(call()).resolves.toEqual(result);
    expect(fake.commands()).toEqual([{ label: 'main', kind: 'cmd', name: cmd, args }]);
  });

  it('hands back a failure as the native text, untouched', async () => {
    fake.page('main');
    fake.fail('note_get', 'not found: n');
    const error = await api.noteGet('n').catch((e: unknown) => e);
    expect(error).toBe('not found: n');
    expect(String(error)).toBe('not found: n');
  });
});

describe('invokeAndBroadcast', () => {
  it('announces a successful change once to every window, the sender included', async () => {
    const main = fake.page('main');
    const widget = fake.window('tasks-widget');
    fake.answer('task_delete', { value: null });
    const heard: unknown[] = [];
    await listen('task:changed', (e) => heard.push(e.payload));

    await expect(api.taskDelete('t')).resolves.toBeNull();

    expect(fake.ops('event.emit').map((r) => r.args)).toEqual([
      { event: 'task:changed', payload: {} },
    ]);
    expect(main.events).toEqual([{ event: 'task:changed', payload: {} }]);
    expect(widget.events).toEqual([{ event: 'task:changed', payload: {} }]);
    expect(heard).toEqual([{}]);
  });

  it.each([
    ['habit', () => api.habitLog({ habit_id: 'h', day: '2025-02-03', value: 2 }), 'habit_log', 'habit:changed'],
    ['task', () => api.taskToggle('t'), 'task_toggle', 'task:changed'],
  ] as const)('a %s change broadcasts its own event', async (_, call, cmd, event) => {
    fake.page('main');
    fake.answer(cmd, { value: { ok: 1 } });
    await expect(call()).resolves.toEqual({ ok: 1 });
    expect(fake.ops('event.emit').map((r) => r.args.event)).toEqual([event]);
  });

  it('rejects with the native text and broadcasts nothing when the command fails', async () => {
    const main = fake.page('main');
    fake.fail('task_create', 'invalid: task title required');
    const error = await api.taskCreate({ title: '  ' }).catch((e: unknown) => e);
    expect(error).toBe('invalid: task title required');
    expect(fake.ops('event.emit')).toEqual([]);
    expect(main.events).toEqual([]);
  });

  it('returns the result even when the announcement fails', async () => {
    fake.page('main');
    fake.answer('habit_delete', { value: null });
    fake.fail('event.emit', 'event.emit is not allowed');
    // A rejected emit left unhandled would fail the run as an unhandled rejection.
    await expect(invokeAndBroadcast('habit_delete', { id: 'h' }, 'habit:changed')).resolves.toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  it('broadcast sends an empty payload and swallows a failed emit', async () => {
    fake.page('timer-widget');
    fake.fail('event.emit', 'no connection to the program');
    expect(broadcast('habit:changed')).toBeUndefined();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.ops('event.emit')[0].args).toEqual({ event: 'habit:changed', payload: {} });
  });
});

describe('logRejection', () => {
  it('logs a rejection under the caller tag instead of leaving it unhandled', async () => {
    fake.page('main');
    fake.fail('audio_test', 'io: no output device');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await api.audioTest().catch(logRejection('[settings]'));
    expect(warn).toHaveBeenCalledWith('[settings]', 'io: no output device');
  });
});
