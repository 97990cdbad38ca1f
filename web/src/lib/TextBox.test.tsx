import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { TextBox } from './TextBox';

afterEach(cleanup);

// Working out the caret's offset walks a long text: a selection change in the box (as after every
// keystroke) has nothing read it.
it('leaves the caret offsets of a focused box unread when its selection changes', () => {
  render(<TextBox aria-label="Body" text={'x'.repeat(1000)} onText={() => {}} />);
  const box = screen.getByLabelText('Body') as HTMLTextAreaElement;
  act(() => box.focus());
  fireEvent.keyDown(box, { key: 'End' });
  const start = vi.spyOn(HTMLTextAreaElement.prototype, 'selectionStart', 'get');
  const end = vi.spyOn(HTMLTextAreaElement.prototype, 'selectionEnd', 'get');
  act(() => {
    box.setSelectionRange(1000, 1000);
    document.dispatchEvent(new Event('selectionchange'));
    box.dispatchEvent(new Event('selectionchange', { bubbles: true }));
  });
  expect(start).not.toHaveBeenCalled();
  expect(end).not.toHaveBeenCalled();
  expect(box.value).toHaveLength(1000);
});
