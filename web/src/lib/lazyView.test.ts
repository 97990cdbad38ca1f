import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { LOAD_TRIES, loadWhileLetIn } from './lazyView';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Settles `promise` as far as timers let it: 'pending' when it is still waiting.
async function outcome<T>(promise: Promise<T>): Promise<T | 'pending' | { failed: unknown }> {
  let result: T | 'pending' | { failed: unknown } = 'pending';
  promise.then(
    (value) => (result = value),
    (error: unknown) => (result = { failed: error }),
  );
  await vi.advanceTimersByTimeAsync(10_000);
  return result;
}

it('a fetch that fails once the page may load no code stays pending and is not tried again', async () => {
  const load = vi.fn(() => Promise.reject(new TypeError('error loading dynamically imported module')));
  expect(await outcome(loadWhileLetIn(load, () => false))).toBe('pending');
  expect(load).toHaveBeenCalledTimes(1);
});

it('a fetch that fails while the page is let in is tried again, and its last error is the view’s', async () => {
  let calls = 0;
  const flaky = () => (++calls < LOAD_TRIES ? Promise.reject(new Error('lost')) : Promise.resolve('module'));
  expect(await outcome(loadWhileLetIn(flaky, () => true))).toBe('module');

  const broken = vi.fn(() => Promise.reject(new Error('broken')));
  expect(await outcome(loadWhileLetIn(broken, () => true))).toEqual({ failed: new Error('broken') });
  expect(broken).toHaveBeenCalledTimes(LOAD_TRIES);
});
