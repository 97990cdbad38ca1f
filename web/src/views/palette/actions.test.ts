import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AudioState, NoteSummary, Task, Timer, Workspace } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { usePaletteStore, useSettingsStore } from '../../store/overlays';
import { audioState, task as baseTask, timer as baseTimer, workspace } from '../../test/fakeProgram';
import {
  buildActions,
  MAX_ROWS,
  rankActions,
  scoreAction,
  type PaletteAction,
  type PaletteGroup,
  type PaletteSources,
} from './actions';
import { answerDialog } from '../../test/dialogs';

describe('scoreAction', () => {
  it.each([
    ['an empty query', 'timer focus running', '', 1],
    ['a match at the start', 'timer focus running', 'tim', 1050],
    ['a match after a blank', 'new timer 25m focus 25m', 'tim', 1046],
    ['a match inside a word', 'new timer 25m', 'imer', 1000 - 5],
    ['an upper-case query', 'timer focus running', 'FOCUS', 1000 - 6 + 50],
    ['a query that is not trimmed', 'new task write', ' task', 1000 - 3],
    ['a subsequence without gaps before the first match', 'xxabc', 'ac', 500 - 4],
    ['a subsequence with gaps', 'settings preferences', 'stp', 500 - 4 * (1 + 6)],
    ['a subsequence far apart never scores below 1', 'a' + ' '.repeat(300) + 'b', 'ab', 1],
    ['characters that are not all there', 'timer focus', 'tz', 0],
    ['characters out of order', 'abc', 'cb', 0],
  ])('%s', (_, keywords, query, score) => {
    expect(scoreAction(keywords, query)).toBe(score);
  });
});

const row = (id: string, group: PaletteGroup, keywords: string): PaletteAction => ({
  id,
  group,
  glyph: '·',
  title: id,
  keywords,
  run: () => {},
});

// A fixed list, in the order of building.
const fixed: PaletteAction[] = [
  row('sys.timer-widget', 'System', 'widget timer floating window'),
  row('timer.toggle.a', 'Timers', 'timer focus running'),
  row('timer.toggle.b', 'Timers', 'timer deep idle'),
  row('create.timer.25m', 'Create', 'new timer 25m focus 25m'),
  row('note.open.n', 'Notes', 'note timer ideas'),
  row('ai.ask.draft', 'Create', 'ask orvix ai what now'),
  row('task.toggle.t', 'Tasks', 'task write report todo'),
];

describe('rankActions', () => {
  it.each<[string, string, string[]]>([
    // Every row scores 1: groups in their order, ties in building order.
    ['', '', ['create.timer.25m', 'ai.ask.draft', 'timer.toggle.a', 'timer.toggle.b', 'task.toggle.t', 'note.open.n', 'sys.timer-widget']],
    // 1050, 1050 (Timers before...), 1046 (preset), 1045 (note), 993 (widget); the draft row is
    // scored with the query's question and drops out.
    ['tim', '', ['timer.toggle.a', 'timer.toggle.b', 'create.timer.25m', 'note.open.n', 'sys.timer-widget']],
    ['focus', '', ['timer.toggle.a', 'create.timer.25m']],
    ['zzz', '', []],
    // The draft row is scored with "what now" alone.
    ['?what now', '', ['ai.ask.draft']],
  ])('%j ranks %j', (query, _, ids) => {
    expect(rankActions(fixed, query).map((a) => a.id)).toEqual(ids);
  });

  it('breaks equal scores by group, then by building order', () => {
    const tied = [row('s', 'System', 'x'), row('n2', 'Notes', 'x'), row('c', 'Create', 'x'), row('n1', 'Notes', 'x')];
    expect(rankActions(tied, 'x').map((a) => a.id)).toEqual(['c', 'n2', 'n1', 's']);
  });

  it(`keeps the first ${MAX_ROWS} rows`, () => {
    const many = Array.from({ length: 100 }, (_, i) => row(`r${i}`, 'Notes', `note ${i}`));
    const ranked = rankActions(many, '');
    expect(ranked).toHaveLength(MAX_ROWS);
    expect(ranked.at(-1)?.id).toBe('r79');
  });
});

const ws = (id: string, name: string): Workspace => workspace(id, name);
const timer = (id: string, name: string, status: Timer['status'], remaining_ms: number): Timer =>
  baseTimer(id, { name, duration_ms: 25 * 60_000, status, workspace_id: 'w1', remaining_ms });
const task = (id: string, title: string, workspace_id: string | null, status: Task['status'] = 'todo'): Task =>
  baseTask(id, { title, workspace_id, status });
const note = (i: number): NoteSummary => ({ id: `n${i}`, workspace_id: null, title: i === 0 ? '' : `Note ${i}`, updated_ms: i });
const audio = (over: Partial<AudioState> = {}): AudioState => audioState({ volume: 0.5, ...over });

const sources = (over: Partial<PaletteSources> = {}): PaletteSources => ({
  workspaces: [ws('w1', 'Home'), ws('w2', 'Work')],
  active: ws('w1', 'Home'),
  timers: [timer('a', 'Focus', 'running', 12.6 * 60_000), timer('b', 'Deep', 'paused', 5 * 60_000), timer('c', 'Rest', 'idle', 60_000)],
  notes: Array.from({ length: 25 }, (_, i) => note(i)),
  tasks: [task('t1', 'Mine', 'w1'), task('t2', 'Other', 'w2'), task('t3', 'Loose', null, 'done')],
  audio: audio(),
  theme: 'dark',
  ...over,
});

const ids = (actions: PaletteAction[]) => actions.map((a) => a.id);
const byId = (actions: PaletteAction[], id: string) => actions.find((a) => a.id === id);

describe('buildActions', () => {
  it('lists timers, the active workspace\'s tasks, 20 notes and the other workspaces', () => {
    const actions = buildActions(sources(), '');
    const titles = actions.map((a) => a.title);
    expect(titles.slice(0, 6)).toEqual([
      'Pause "Focus"',
      'Reset "Focus"',
      'Resume "Deep"',
      'Reset "Deep"',
      'Start "Rest"',
      'Reset "Rest"',
    ]);
    expect(byId(actions, 'timer.toggle.a')).toMatchObject({ subtitle: '13m remaining', keywords: 'timer focus running' });
    expect(ids(actions).filter((id) => id.startsWith('task.'))).toEqual(['task.toggle.t1', 'task.toggle.t3']);
    expect(byId(actions, 'task.toggle.t3')).toMatchObject({ glyph: '✓', title: 'Reopen "Loose"' });
    expect(byId(actions, 'task.toggle.t1')).toMatchObject({ glyph: '○', title: 'Complete "Mine"' });
    const notes = actions.filter((a) => a.group === 'Notes');
    expect(notes).toHaveLength(20);
    expect(notes[0]).toMatchObject({ title: 'Untitled', keywords: 'note untitled' });
    expect(ids(actions).filter((id) => id.startsWith('ws.'))).toEqual(['ws.activate.w2']);
    expect(titles).toContain('New timer · 90m Deep Work');
    expect(byId(actions, 'create.timer.5m Break')?.keywords).toBe('new timer 5m break 5m');
  });

  it('lists every task when no workspace is active', () => {
    const actions = buildActions(sources({ active: null }), '');
    expect(ids(actions).filter((id) => id.startsWith('task.'))).toEqual(['task.toggle.t1', 'task.toggle.t2', 'task.toggle.t3']);
    expect(ids(actions).filter((id) => id.startsWith('ws.'))).toEqual(['ws.activate.w1', 'ws.activate.w2']);
  });

  it.each<[string, AudioState | null, string[]]>([
    ['no audio state', null, []],
    ['no output', audio({ available: false, ambient: 'pink' }), []],
    ['silence', audio(), ['ambient.pink', 'ambient.brown', 'ambient.white']],
    ['brown noise playing', audio({ ambient: 'brown' }), ['ambient.pink', 'ambient.brown', 'ambient.white', 'ambient.off']],
  ])('ambient rows with %s', (_, state, expected) => {
    const actions = buildActions(sources({ audio: state }), '');
    expect(ids(actions).filter((id) => id.startsWith('ambient.'))).toEqual(expected);
    if (state?.ambient === 'brown') expect(byId(actions, 'ambient.brown')?.subtitle).toBe('currently playing');
  });

  it('adds "New task" for a typed text and "Ask Orvix" for a question', () => {
    expect(ids(buildActions(sources(), '   '))).not.toContain('ai.ask.draft');
    expect(ids(buildActions(sources(), ' ? '))).not.toContain('ai.ask.draft');
    const query = '?what next';
    const ranked = rankActions(buildActions(sources(), query), query);
    // 1041 against 1037: the whole query matches "new task ?what next" earlier.
    expect(ranked.slice(0, 2).map((a) => a.title)).toEqual(['New task: "?what next"', 'Ask Orvix: "what next"']);
    expect(byId(buildActions(sources(), ' ?  what next '), 'ai.ask.draft')?.title).toBe('Ask Orvix: "what next"');
    expect(ranked[0].group).toBe('Create');
  });

  it('names the theme it switches to', () => {
    expect(byId(buildActions(sources(), ''), 'system.theme')).toMatchObject({ glyph: '☼', title: 'Switch to light theme' });
    expect(byId(buildActions(sources({ theme: 'light' }), ''), 'system.theme')).toMatchObject({
      glyph: '☾',
      title: 'Switch to dark theme',
    });
  });
});

describe('running rows', () => {
  let fake: FakeHost;
  beforeEach(() => {
    fake = createFakeHost();
    fake.page('main');
    fake.answer('timer_tick', { value: { completed: [], timers: [] } });
    fake.answer('task_list', { value: [] });
    fake.answer('momentum_snapshot', { value: [] });
  });
  afterEach(() => {
    useTransport(null);
    usePaletteStore.setState(usePaletteStore.getInitialState(), true);
    useSettingsStore.setState(useSettingsStore.getInitialState(), true);
    vi.restoreAllMocks();
  });

  const run = (actions: PaletteAction[], id: string) => Promise.resolve(byId(actions, id)!.run());
  const sent = () => fake.requests.filter((r) => r.kind === 'cmd').map((r) => [r.name, r.args]);

  it('a preset creates its timer, starts it and refreshes the timers', async () => {
    fake.answer('timer_create', { value: { id: 'new' } });
    fake.answer('timer_start', { value: { id: 'new' } });
    await run(buildActions(sources(), ''), 'create.timer.50m Deep');
    expect(sent()).toEqual([
      ['timer_create', { args: { name: '50m Deep', duration_ms: 3_000_000, color: '#a8bdff' } }],
      ['timer_start', { id: 'new' }],
      ['timer_tick', {}],
    ]);
  });

  it.each([
    ['timer.toggle.a', 'timer_pause', { id: 'a' }],
    ['timer.toggle.b', 'timer_resume', { id: 'b' }],
    ['timer.toggle.c', 'timer_start', { id: 'c' }],
    ['timer.reset.c', 'timer_reset', { id: 'c' }],
  ])('%s sends %s, then refreshes the timers', async (id, cmd, args) => {
    fake.answer(cmd, { value: {} });
    await run(buildActions(sources(), ''), id);
    expect(sent()).toEqual([
      [cmd, args],
      ['timer_tick', {}],
    ]);
  });

  it('"New task" creates the task without a workspace id (the active one), then refreshes', async () => {
    fake.answer('task_create', { value: {} });
    await run(buildActions(sources(), ' Write it '), 'create.task.Write it');
    expect(sent()).toEqual([
      ['task_create', { args: { title: 'Write it' } }],
      ['task_list', {}],
      ['momentum_snapshot', { days: 7 }],
    ]);
  });

  it('the Ask rows open the Ask pane through the palette store', async () => {
    usePaletteStore.setState({ open: true });
    await run(buildActions(sources(), '?plan'), 'ai.ask.draft');
    expect(usePaletteStore.getState()).toMatchObject({ open: false, askPrompt: 'plan', askShowHistory: false });
    await run(buildActions(sources(), ''), 'ai.history');
    expect(usePaletteStore.getState()).toMatchObject({ askPrompt: '', askShowHistory: true });
    await run(buildActions(sources(), ''), 'ai.recap');
    expect(usePaletteStore.getState().askPrompt).toMatch(/^Give me a brief recap of what I did today\./);
  });

  it('"Reset Orvix" only opens the settings on their diagnostics tab', async () => {
    await run(buildActions(sources(), ''), 'system.reset');
    expect(useSettingsStore.getState()).toMatchObject({ open: true, pendingTab: 'diag' });
    expect(sent()).toEqual([]);
  });

  it.each<[string, unknown, boolean, string | null, string[]]>([
    ['none', null, false, "You're on the latest version of Orvix.", []],
    ['one, declined', { version: '0.2.0', currentVersion: '0.1.11' }, false, null, []],
    ['one, accepted', { version: '0.2.0', currentVersion: '0.1.11' }, true, null, ['updater.download_and_install']],
  ])('the update check with %s', async (_, update, consent, alerted, installs) => {
    fake.answer('updater.check', { value: update });
    fake.answer('updater.download_and_install', { value: null });
    const ran = run(buildActions(sources(), ''), 'system.updates');
    if (alerted) expect(await answerDialog('OK')).toBe(alerted);
    else
      expect(await answerDialog(consent ? 'Install' : 'Cancel')).toBe(
        'Orvix 0.2.0 is available. Download and install now? Orvix will relaunch.',
      );
    await ran;
    expect(fake.ops().map((r) => r.name).filter((n) => n !== 'updater.check')).toEqual(installs);
  });

  it('a failing update check says so', async () => {
    fake.fail('updater.check', 'feed unreachable');
    const ran = run(buildActions(sources(), ''), 'system.updates');
    expect(await answerDialog('OK')).toBe('Update check failed: feed unreachable');
    await ran;
  });
});
