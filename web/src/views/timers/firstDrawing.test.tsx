// The main window's first drawing does without the animation library, which is a large part of
// the code read before it; the timer stage's form animates once the library has come.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { useTransport } from '../../host';
import { createFakeHost } from '../../host/fake';
import { useAppStore } from '../../store/app';

const library = vi.hoisted(() => ({ loads: 0 }));
vi.mock('framer-motion', async (original) => {
  library.loads++;
  return original();
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

it('draws the main window without the animation library, and opens and closes the timer form before and after it comes', async () => {
  await import('../App');
  expect(library.loads).toBe(0);

  useAppStore.setState(useAppStore.getInitialState(), true);
  createFakeHost().page('main');
  const { TimerStage } = await import('./TimerStage');
  render(<TimerStage />);
  expect(library.loads).toBe(0);
  fireEvent.click(screen.getByRole('button', { name: '+ New timer' }));
  expect(screen.getByRole('group', { name: 'Presets' })).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
  expect(screen.queryByRole('group', { name: 'Presets' })).toBeNull();

  // Once the first drawing is painted.
  await waitFor(() => expect(library.loads).toBe(1));
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 50));
  });
  fireEvent.click(screen.getByRole('button', { name: '+ New timer' }));
  expect(screen.getByRole('group', { name: 'Presets' })).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
  await waitFor(() => expect(screen.queryByRole('group', { name: 'Presets' })).toBeNull());
});
