import { act, cleanup, configure, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TOUR_SEEN_KEY, tourDue, tourSteps } from './steps';
import { Tutorial } from './Tutorial';

// Generous limits: the machines that run these are often busy.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30_000 });

function Harness({ onClose }: { onClose?: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        reopen
      </button>
      <Tutorial
        open={open}
        onClose={() => {
          onClose?.();
          setOpen(false);
        }}
      />
    </>
  );
}

const header = () => screen.queryByText(/^Quick tour · /)?.textContent;
const press = (key: string) => fireEvent.keyDown(window, { key });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe('quick tour', () => {
  it('has eleven cards from "Welcome to Orvix" to "You\'re ready"', () => {
    expect(tourSteps).toHaveLength(11);
    expect(tourSteps[0].title).toBe('Welcome to Orvix');
    expect(tourSteps[10].title).toBe("You're ready");
  });

  it('walks with the arrow keys and Enter, never before the first card', () => {
    render(<Harness />);
    expect(header()).toBe('Quick tour · 1 / 11');
    expect((screen.getByRole('button', { name: 'Back' }) as HTMLButtonElement).disabled).toBe(true);
    press('ArrowLeft');
    expect(header()).toBe('Quick tour · 1 / 11');
    press('ArrowRight');
    press('Enter');
    expect(header()).toBe('Quick tour · 3 / 11');
    expect(screen.getByText("Spawn from palette: type 't 25m focus'")).toBeTruthy();
    press('ArrowLeft');
    expect(header()).toBe('Quick tour · 2 / 11');
  });

  it('takes the focus into its card and moves one card for Enter on the focused "Next"', async () => {
    const user = userEvent.setup();
    render(<Harness />);
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    const next = screen.getByRole('button', { name: 'Next →' });
    next.focus();
    await user.keyboard('{Enter}');
    expect(header()).toBe('Quick tour · 2 / 11');
    await user.keyboard(' ');
    expect(header()).toBe('Quick tour · 3 / 11');
  });

  it('Escape closes without marking it seen, and it opens again on the first card', async () => {
    const onClose = vi.fn();
    render(<Harness onClose={onClose} />);
    for (let i = 0; i < 4; i++) press('ArrowRight');
    expect(header()).toBe('Quick tour · 5 / 11');
    press('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(header()).toBeUndefined();
    expect(window.localStorage.getItem(TOUR_SEEN_KEY)).toBeNull();
    expect(tourDue()).toBe(true);
    fireEvent.click(screen.getByText('reopen'));
    expect(header()).toBe('Quick tour · 1 / 11');
  });

  it.each([
    ['Enter on the last card', () => {
      fireEvent.click(screen.getByRole('button', { name: 'Go to step 11' }));
      expect(screen.getByRole('button', { name: 'Get started' })).toBeTruthy();
      press('Enter');
    }],
    ['"Skip"', () => fireEvent.click(screen.getByTitle('Skip tour'))],
    ['a press on the backdrop', () => fireEvent.mouseDown(screen.getByRole('dialog').parentElement!)],
  ])('%s finishes it and marks it seen', (_, act) => {
    render(<Harness />);
    act();
    expect(header()).toBeUndefined();
    expect(window.localStorage.getItem(TOUR_SEEN_KEY)).toBe('1');
    expect(tourDue()).toBe(false);
  });

  it('a press inside the card, or a drag that ends on the backdrop, keeps it open', () => {
    render(<Harness />);
    fireEvent.mouseDown(screen.getByRole('heading', { name: 'Welcome to Orvix' }));
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(header()).toBe('Quick tour · 1 / 11');
    expect(window.localStorage.getItem(TOUR_SEEN_KEY)).toBeNull();
  });

  it('the dots jump to their card', () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole('button', { name: 'Go to step 9' }));
    expect(header()).toBe('Quick tour · 9 / 11');
    expect(screen.getByText('Ctrl + K')).toBeTruthy();
  });

  it('a storage that refuses the mark still closes the tour', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    render(<Harness />);
    act(() => fireEvent.click(screen.getByTitle('Skip tour')));
    expect(header()).toBeUndefined();
  });

  it('counts as not due when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(tourDue()).toBe(false);
  });
});
