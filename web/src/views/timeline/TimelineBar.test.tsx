import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { OrvixEvent } from '../../api';
import { createFakeHost, type FakeHost } from '../../host/fake';
import { useTransport } from '../../host';
import { useTimeZone } from '../../test/zone';
import { TIMELINE_POLL_MS, TimelineBar } from './TimelineBar';

let fake: FakeHost;
// The log, oldest first; events_recent answers the newest `limit`, newest first.
let log: OrvixEvent[];

const event = (id: number, kind = 'task.created', payload: OrvixEvent['payload'] = { title: `Task ${id}` }): OrvixEvent => ({
  id,
  ts_ms: 1_700_000_000_000 + id * 1000,
  kind,
  payload,
});

const append = (...events: OrvixEvent[]) => log.push(...events);

beforeEach(() => {
  vi.useFakeTimers();
  log = [];
  fake = createFakeHost();
  fake.page('main');
  fake.answer('events_recent', (args) => log.slice(-(args.limit as number)).reverse());
});

afterEach(() => {
  cleanup();
  useTransport(null);
  vi.useRealTimers();
});

async function mount() {
  render(<TimelineBar />);
  await act(async () => {});
}

async function nextPoll() {
  await act(async () => vi.advanceTimersByTimeAsync(TIMELINE_POLL_MS));
}

const chips = () => [...document.querySelectorAll('[title*=" · "]')].map((c) => c.textContent);
const ringed = () => [...document.querySelectorAll('.ring-1')].map((c) => c.getAttribute('title')?.split(' · ')[0]);
const detail = () => screen.getByTestId('timeline-detail').textContent;
const slider = () => screen.getByRole('slider', { name: 'Scrub timeline' }) as HTMLInputElement;
const now = () => screen.getByRole('button', { name: 'now' }) as HTMLButtonElement;

describe('TimelineBar', () => {
  const pinZone = useTimeZone();

  it.each(['America/Los_Angeles', 'Asia/Kolkata'])("a chip's tooltip gives the kind and the local time of day (%s)", async (zone) => {
    pinZone(zone);
    append(event(1), event(2, 'timer.started', { id: 't' }));
    await mount();
    const titles = [...document.querySelectorAll('[title*=" · "]')].map((c) => c.getAttribute('title'));
    expect(titles).toEqual(log.map((e) => `${e.kind} · ${new Date(e.ts_ms).toLocaleTimeString()}`));
  });

  it('shows an empty log, then one event without the scrub row', async () => {
    await mount();
    expect(screen.getByText('Your day will replay here as you work.')).toBeTruthy();
    expect(screen.getByText('0 events')).toBeTruthy();
    expect(screen.queryByRole('slider')).toBeNull();
    expect(fake.commands('events_recent')[0].args).toEqual({ limit: 200 });

    append(event(1, 'workspace.created', { id: 'w', name: 'Home' }));
    await nextPoll();
    expect(chips()).toEqual(['w·created']);
    expect(screen.getByText('1 events')).toBeTruthy();
    expect(screen.queryByRole('slider')).toBeNull();
  });

  it('holds the newest 200, draws the newest 60 and follows the newest event', async () => {
    append(...Array.from({ length: 250 }, (_, i) => event(i + 1)));
    await mount();
    expect(screen.getByText('200 events')).toBeTruthy();
    expect(chips()).toHaveLength(60);
    expect(slider().max).toBe('199');
    expect(slider().value).toBe('199');
    expect(detail()).toMatch(/^k·created · .* · Task 250$/);
    expect(now().disabled).toBe(true);

    append(event(251, 'timer.started', { id: '12345678-aaaa' }));
    await nextPoll();
    expect(detail()).toMatch(/^t·started · .* · id=12345678…$/);
    expect(ringed()).toEqual(['timer.started']);
  });

  it('keeps a scrubbed event while the list grows; "now" and a double click follow again', async () => {
    append(...Array.from({ length: 5 }, (_, i) => event(i + 1)));
    await mount();
    fireEvent.change(slider(), { target: { value: '1' } });
    expect(detail()).toMatch(/Task 2$/);
    expect(now().disabled).toBe(false);

    append(event(6), event(7));
    await nextPoll();
    expect(detail()).toMatch(/Task 2$/);
    expect(screen.getByText('7 events')).toBeTruthy();
    expect(now().disabled).toBe(false);

    fireEvent.click(now());
    expect(detail()).toMatch(/Task 7$/);
    expect(now().disabled).toBe(true);

    fireEvent.change(slider(), { target: { value: '0' } });
    fireEvent.doubleClick(slider());
    expect(detail()).toMatch(/Task 7$/);

    // Dragging back to the right end follows the newest, too.
    fireEvent.change(slider(), { target: { value: '2' } });
    fireEvent.change(slider(), { target: { value: '6' } });
    append(event(8));
    await nextPoll();
    expect(detail()).toMatch(/Task 8$/);
    expect(now().disabled).toBe(true);
  });

  it('keeps the list when a poll fails, and polls on', async () => {
    append(event(1), event(2));
    await mount();
    fake.fail('events_recent', 'database is locked');
    await nextPoll();
    expect(screen.getByText('2 events')).toBeTruthy();
    const polls = fake.commands('events_recent').length;
    await nextPoll();
    expect(fake.commands('events_recent').length).toBe(polls + 1);
  });

  it('stops polling when it goes', async () => {
    await mount();
    cleanup();
    const polls = fake.commands('events_recent').length;
    await vi.advanceTimersByTimeAsync(3 * TIMELINE_POLL_MS);
    expect(fake.commands('events_recent').length).toBe(polls);
  });
});
