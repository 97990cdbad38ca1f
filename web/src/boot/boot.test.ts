import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost, type FakeHost } from '../host/fake';
import { useTransport } from '../host';
import { chooseView, scheduleUpdateCheck, type View } from './boot';

describe('chooseView', () => {
  it.each<[string, View]>([
    ['', { kind: 'main' }],
    ['?sticky=n-42', { kind: 'sticky', noteId: 'n-42' }],
    ['?sticky=a%20b%2Fc', { kind: 'sticky', noteId: 'a b/c' }],
    ['?sticky=', { kind: 'main' }],
    ['?sticky=&widget=habits', { kind: 'widget', widget: 'habits' }],
    ['?widget=timer', { kind: 'widget', widget: 'timer' }],
    ['?widget=habits', { kind: 'widget', widget: 'habits' }],
    ['?widget=tasks', { kind: 'widget', widget: 'tasks' }],
    ['?widget=clock', { kind: 'main' }],
    ['?widget=Timer', { kind: 'main' }],
    ['?widget=timer&sticky=n-1', { kind: 'sticky', noteId: 'n-1' }],
    ['?sticky=n-1&widget=timer', { kind: 'sticky', noteId: 'n-1' }],
    ['?other=1', { kind: 'main' }],
  ])('%j selects %j', (search, view) => {
    expect(chooseView(search)).toEqual(view);
  });
});

describe('scheduleUpdateCheck', () => {
  let fake: FakeHost;

  beforeEach(() => {
    vi.useFakeTimers();
    fake = createFakeHost();
    fake.page('main');
  });

  afterEach(() => {
    vi.useRealTimers();
    useTransport(null);
  });

  it.each([
    ['', true],
    ['?other=1', true],
    ['?sticky=', false],
    ['?sticky=n-1', false],
    ['?widget=clock', false],
    ['?widget=timer', false],
    ['?x=1&widget=tasks', false],
    // a plain substring test on the raw query, not on parsed parameters
    ['?mywidget=1', false],
  ])('with query %j schedules a check: %s', async (search, scheduled) => {
    expect(scheduleUpdateCheck(search)).toBe(scheduled);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.ops('updater.check')).toHaveLength(scheduled ? 1 : 0);
  });

  it('checks once, 4 s after start', async () => {
    scheduleUpdateCheck('');
    await vi.advanceTimersByTimeAsync(3_999);
    expect(fake.ops('updater.check')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.ops('updater.check')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.ops('updater.check')).toHaveLength(1);
  });

  it('installs a found update at once', async () => {
    fake.answer('updater.check', {
      value: { version: '0.2.0', currentVersion: '0.1.11', date: null, body: 'notes' },
    });
    fake.answer('updater.download_and_install', { value: null });
    scheduleUpdateCheck('');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(fake.ops().map((r) => r.name)).toEqual(['updater.check', 'updater.download_and_install']);
  });

  it('installs nothing when no update is reported', async () => {
    scheduleUpdateCheck('');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(fake.ops('updater.download_and_install')).toEqual([]);
  });

  it.each([
    ['the check', 'updater.check', 'feed: could not resolve host'],
    ['the install', 'updater.download_and_install', 'signature: verification failed'],
  ])('a failure of %s only logs one warning', async (_, failing, text) => {
    fake.answer('updater.check', { value: { version: '0.2.0', currentVersion: '0.1.11' } });
    fake.fail(failing, text);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    scheduleUpdateCheck('');
    await vi.advanceTimersByTimeAsync(4_000);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith('[updater] check failed:', text);
  });
});
