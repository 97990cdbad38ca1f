import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Timer } from '../../api';
import { useTransport } from '../../host';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { formatDuration } from '../../lib/format';
import { useAppStore } from '../../store/app';
import { timer as baseTimer } from '../../test/fakeProgram';
import { customTimer, parseMinutes } from './actions';
import { RING_CIRCUMFERENCE, ringDashArray, ringProgress } from './ring';
import { TimerStage } from './TimerStage';

let fake: FakeHost;

function timer(over: Partial<Timer> = {}): Timer {
  return baseTimer('t1', { name: 'Write', duration_ms: 1_500_000, remaining_ms: 1_500_000, ...over });
}

beforeEach(() => {
  useAppStore.setState(useAppStore.getInitialState(), true);
  fake = createFakeHost();
  fake.page('main');
  fake.answer('timer_tick', { value: { completed: [], timers: [] } });
  for (const cmd of ['timer_start', 'timer_pause', 'timer_resume', 'timer_reset', 'timer_delete'])
    fake.answer(cmd, (args) => timer({ id: String(args.id) }));
  fake.answer('timer_create', (args) => timer({ id: 'new', ...(args.args as object) }));
});

afterEach(() => {
  cleanup();
  useTransport(null);
  vi.restoreAllMocks();
});

const sent = () => fake.commands().map((r) => [r.name, r.args]);

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

describe('the progress ring', () => {
  it.each([
    ['half done', 750, 1_500, 0.5],
    ['a length of zero', 10, 0, 0],
    ['a negative length', 10, -5, 0],
    ['remaining above the length', 2_000, 1_500, 0],
    ['negative remaining', -300, 1_500, 1],
    ['nothing remaining', 0, 1_500, 1],
  ])('%s: remaining %d of %d draws progress %d', (_, remaining, duration, progress) => {
    expect(ringProgress(remaining, duration)).toBe(progress);
  });

  it('draws its arc as a share of the circumference', () => {
    expect(RING_CIRCUMFERENCE).toBeCloseTo(471.24, 2);
    expect(ringDashArray(0)).toBe(`0 ${RING_CIRCUMFERENCE}`);
    expect(ringDashArray(1)).toBe(`${RING_CIRCUMFERENCE} ${RING_CIRCUMFERENCE}`);
  });

  it.each([
    [3_600_000, '1:00:00'],
    [59_001, '01:00'],
    [0, '00:00'],
    [-300, '00:00'],
  ])('shows %d ms as %s in the card', (remaining, text) => {
    useAppStore.setState({ timers: [timer({ remaining_ms: remaining, duration_ms: 3_600_000 })] });
    render(<TimerStage />);
    expect(screen.getByRole('img').textContent).toBe(text);
    expect(formatDuration(remaining)).toBe(text);
  });
});

describe('the custom timer form', () => {
  it.each([
    ['2.7', 2],
    ['', 0],
    ['abc', 0],
    ['45', 45],
  ])('reads %j minutes as %d', (text, minutes) => {
    expect(parseMinutes(text)).toBe(minutes);
  });

  it.each([
    ['', 25],
    ['   ', 25],
    ['Read', 0],
    ['Read', -3],
  ])('cannot start %j for %d minutes', (name, minutes) => {
    expect(customTimer(name, minutes)).toBeNull();
  });

  it('does nothing for a blank name or empty minutes and keeps the form as it is', async () => {
    render(<TimerStage />);
    fireEvent.click(screen.getByRole('button', { name: '+ New timer' }));
    fireEvent.change(screen.getByPlaceholderText('Custom timer name'), { target: { value: '  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    fireEvent.change(screen.getByPlaceholderText('Custom timer name'), { target: { value: 'Read' } });
    fireEvent.change(screen.getByLabelText('Minutes'), { target: { value: '' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await settle();
    expect(fake.commands()).toEqual([]);
    expect(screen.getByPlaceholderText('Custom timer name')).toHaveProperty('value', 'Read');
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();
  });

  it('starts a trimmed custom timer with the native colour, then clears the name and closes', async () => {
    render(<TimerStage />);
    fireEvent.click(screen.getByRole('button', { name: '+ New timer' }));
    fireEvent.change(screen.getByPlaceholderText('Custom timer name'), { target: { value: ' Read ' } });
    fireEvent.change(screen.getByLabelText('Minutes'), { target: { value: '12' } });
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await settle();
    expect(sent()).toEqual([
      ['timer_create', { args: { name: 'Read', duration_ms: 720_000 } }],
      ['timer_start', { id: 'new' }],
      ['timer_tick', {}],
    ]);
    expect(screen.getByRole('button', { name: '+ New timer' })).toBeTruthy();
  });

  // Typing through the form is slow on a busy machine.
  it('keeps its name and minutes while closed; a start clears the name alone', { timeout: 20_000 }, async () => {
    const user = userEvent.setup({ delay: null });
    render(<TimerStage />);
    const name = () => screen.getByPlaceholderText('Custom timer name') as HTMLInputElement;
    const minutes = () => screen.getByLabelText('Minutes') as HTMLInputElement;
    const reopen = async () => {
      await user.click(screen.getByRole('button', { name: 'Cancel' }));
      await screen.findByRole('button', { name: '+ New timer' });
      await user.click(screen.getByRole('button', { name: '+ New timer' }));
    };

    await user.click(screen.getByRole('button', { name: '+ New timer' }));
    expect(minutes().value).toBe('25');
    await user.type(name(), 'Read');
    // Cleared, the field stays empty while the new length is typed.
    await user.clear(minutes());
    expect(minutes().value).toBe('');
    await user.type(minutes(), '12');
    expect(minutes().value).toBe('12');
    await reopen();
    expect([name().value, minutes().value]).toEqual(['Read', '12']);

    await user.click(screen.getByRole('button', { name: 'Start' }));
    await screen.findByRole('button', { name: '+ New timer' });
    expect(fake.commands('timer_create').map((r) => r.args)).toEqual([
      { args: { name: 'Read', duration_ms: 720_000 } },
    ]);
    await user.click(screen.getByRole('button', { name: '+ New timer' }));
    expect([name().value, minutes().value]).toEqual(['', '12']);

    // A fraction typed reads as its whole minutes once the field is left.
    await user.clear(minutes());
    await user.type(minutes(), '2.7');
    await user.click(name());
    expect(minutes().value).toBe('2');
  });

  it('starts a preset and leaves the form open; a failed create goes no further', async () => {
    render(<TimerStage />);
    expect(screen.getByText('No active timers.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '+ New timer' }));
    fireEvent.click(screen.getByRole('button', { name: '90m Deep Work' }));
    await settle();
    expect(sent()).toEqual([
      ['timer_create', { args: { name: '90m Deep Work', duration_ms: 5_400_000, color: '#e8b86d' } }],
      ['timer_start', { id: 'new' }],
      ['timer_tick', {}],
    ]);
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy();

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.fail('timer_create', 'invalid: duration_ms must be > 0');
    fireEvent.click(screen.getByRole('button', { name: '5m Break' }));
    await settle();
    expect(fake.commands('timer_start')).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith('[TimerStage]', 'invalid: duration_ms must be > 0');
  });
});

describe('a timer card', () => {
  it.each([
    ['running', 'Pause', [['timer_pause', { id: 't1' }]]],
    ['paused', 'Resume', [['timer_resume', { id: 't1' }]]],
    ['idle', 'Start', [['timer_start', { id: 't1' }]]],
    ['completed', 'Start', [['timer_reset', { id: 't1' }], ['timer_start', { id: 't1' }]]],
    ['cancelled', 'Start', []],
  ] as const)('%s: "%s" sends its commands, then refreshes', async (status, label, calls) => {
    useAppStore.setState({ timers: [timer({ status })] });
    render(<TimerStage />);
    expect(screen.getByText(status)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: label }));
    await settle();
    expect(sent()).toEqual([...calls, ['timer_tick', {}]]);
  });

  it('resets and deletes by id', async () => {
    useAppStore.setState({ timers: [timer({ status: 'running' })] });
    fake.answer('timer_tick', { value: { completed: [], timers: [timer()] } });
    render(<TimerStage />);
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await settle();
    fireEvent.click(screen.getByTitle('Delete'));
    await settle();
    expect(sent()).toEqual([
      ['timer_reset', { id: 't1' }],
      ['timer_tick', {}],
      ['timer_delete', { id: 't1' }],
      ['timer_tick', {}],
    ]);
  });
});
