import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// Sanitising in this test environment is slow: the waits below allow for a loaded machine.
const LIMIT = { timeout: 20_000 };
import hostile from '../../../tests/hostile-notes.json';
import { renderMarkdown } from './markdown';
import { markdownParts, type MarkdownPart } from './markdownParts';
import {
  HEAD_BYTES,
  MarkdownView,
  READING_REST,
  RENDER_AT_ONCE,
  headOf,
  showLongMarkdown,
  type PartsReader,
} from './MarkdownView';

afterEach(cleanup);

// A long note of numbered sections, the last one headed "The end".
function longNote(bytes = RENDER_AT_ONCE * 2): string {
  let text = '';
  for (let i = 1; text.length < bytes; i++) text += `## Section ${i}\n\nText of section ${i}, **bold**.\n\n`;
  return `${text}## The end\n`;
}

// A reader that answers when the test says so.
function heldReader() {
  const reads: { text: string; done: (parts: MarkdownPart[]) => void; stopped: boolean }[] = [];
  const read: PartsReader = (text, done) => {
    const entry = { text, done, stopped: false };
    reads.push(entry);
    return () => (entry.stopped = true);
  };
  return { read, reads };
}

const headings = (box: Element) => [...box.querySelectorAll('h2')].map((h) => h.textContent);

describe('a long note', () => {
  it('shows its beginning at once, then the whole note in its place, part after part', async () => {
    const text = longNote();
    const box = document.createElement('div');
    const { read, reads } = heldReader();
    showLongMarkdown(box, text, read);
    // The beginning, cut after a blank line, while the whole note is read.
    expect(headOf(text).length).toBeLessThanOrEqual(HEAD_BYTES);
    expect(text.startsWith(headOf(text))).toBe(true);
    expect(box.innerHTML).toContain(renderMarkdown(headOf(text)));
    expect(reads.map((r) => r.text)).toEqual([text]);

    const parts = markdownParts(text, 8192);
    reads[0].done(parts);
    await vi.waitFor(() => expect(box.children).toHaveLength(parts.length), LIMIT);
    const all = headings(box);
    expect(all.at(-1)).toBe('The end');
    expect(all.slice(0, -1)).toEqual(all.slice(0, -1).map((_, i) => `Section ${i + 1}`));
  });

  it('stops reading and adds nothing more once it is stopped', async () => {
    const box = document.createElement('div');
    const { read, reads } = heldReader();
    const stop = showLongMarkdown(box, longNote(), read);
    const before = box.innerHTML;
    stop();
    expect(reads[0].stopped).toBe(true);
    reads[0].done(markdownParts(longNote(), 8192));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(box.innerHTML).toBe(before);
  });

  it('says under its beginning that the rest is being read, until all of it is shown', async () => {
    const { read, reads } = heldReader();
    const { container, rerender } = render(<MarkdownView text={longNote()} read={read} />);
    const status = screen.getByRole('status');
    expect(status.textContent).toBe(READING_REST);
    // Under the beginning shown, outside the rendered box.
    const shown = container.querySelector('h2');
    expect(shown && shown.compareDocumentPosition(status) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(status.closest('.md-part')).toBeNull();
    act(() => reads[0].done(markdownParts(longNote(), 8192)));
    await vi.waitFor(() => expect(headings(container).at(-1)).toBe('The end'), LIMIT);
    await vi.waitFor(() => expect(screen.queryByRole('status')).toBeNull(), LIMIT);
    // Said again while another text is read; a note read as nothing is shown at once.
    rerender(<MarkdownView text={`## Other\n\n${longNote()}`} read={read} />);
    expect(screen.getByRole('status').textContent).toBe(READING_REST);
    act(() => reads[1].done([]));
    expect(screen.queryByRole('status')).toBeNull();
    // A short note is shown whole at once and says nothing.
    rerender(<MarkdownView text="## Short" read={read} />);
    expect(screen.queryByRole('status')).toBeNull();
    expect(reads).toHaveLength(2);
  });

  it('is read on the page when it cannot start a worker, and shown whole', async () => {
    const { container } = render(<MarkdownView text={longNote(RENDER_AT_ONCE + 1024)} />);
    await vi.waitFor(() => expect(headings(container).at(-1)).toBe('The end'), LIMIT);
  });

  it('is shown again from the start when its text changes', async () => {
    const { read, reads } = heldReader();
    const { container, rerender } = render(<MarkdownView text={longNote()} read={read} />);
    const next = `## Other\n\n${longNote()}`;
    rerender(<MarkdownView text={next} read={read} />);
    expect(reads.map((r) => r.stopped)).toEqual([true, false]);
    expect(headings(container)[0]).toBe('Other');
    act(() => reads[1].done(markdownParts(next, 8192)));
    await vi.waitFor(() => expect(headings(container).at(-1)).toBe('The end'), LIMIT);
    expect(headings(container)[0]).toBe('Other');
  });

  // Each part is sanitised as it goes in, as a short note is.
  describe.each(hostile.notes)('holding $name', ({ note, gone }) => {
    it('shows nothing that a short note would not', async () => {
      const box = document.createElement('div');
      document.body.append(box);
      const text = `${note}\n\n${longNote()}\n\n${note}\n`;
      showLongMarkdown(box, text, (t, done) => {
        done(markdownParts(t, 16384));
        return () => {};
      });
      try {
        await vi.waitFor(() => expect(headings(box)).toContain('The end'), LIMIT);
        // Inside the parts (which are the view's own elements).
        expect([...box.children].flatMap((part) => [...part.querySelectorAll(gone)])).toEqual([]);
        for (const element of box.querySelectorAll('.md-part *')) {
          for (const name of element.getAttributeNames()) {
            expect(name, element.outerHTML).toMatch(/^(href|title|target|rel|src|alt|type|checked|disabled|start|align)$/);
          }
        }
        expect((window as { __pwned?: number }).__pwned).toBeUndefined();
      } finally {
        box.remove();
      }
    });
  });
});
