import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// React reports a render error as an uncaught error event as well; the page would show it on the
// console, the test environment prints it.
const quiet = (e: ErrorEvent) => e.preventDefault();
beforeEach(() => window.addEventListener('error', quiet));
afterEach(() => {
  window.removeEventListener('error', quiet);
  vi.restoreAllMocks();
});

function Throws({ value }: { value: unknown }): never {
  throw value;
}

it.each<[string, string | undefined, unknown, string, string]>([
  ['an error', 'Sidebar', new Error('bad row'), 'Something went wrong in Sidebar.', 'bad row'],
  ['an error without a message', 'Sidebar', new TypeError(''), 'Something went wrong in Sidebar.', 'TypeError'],
  ['a thrown text', undefined, 'plain text', 'Something went wrong.', 'plain text'],
])('shows %s with its scope', async (_, scope, value, title, message) => {
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  const container = document.createElement('div');
  const root = createRoot(container);
  await act(async () =>
    root.render(
      <ErrorBoundary scope={scope}>
        <Throws value={value} />
      </ErrorBoundary>,
    ),
  );
  const alert = container.querySelector('[role="alert"]')!;
  expect(alert.querySelector('p')?.textContent).toBe(title);
  expect(alert.textContent).toContain(message);
  expect([...alert.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Try again', 'Reload window']);
  expect(error.mock.calls.some((c) => c[0] === (scope ? `[ErrorBoundary:${scope}]` : '[ErrorBoundary]'))).toBe(
    true,
  );
  act(() => root.unmount());
});
