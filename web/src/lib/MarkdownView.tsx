import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { mayLoadCode } from '../host';
import { renderMarkdown, sanitizeNoteHtml } from './markdown';
import { markdownParts, type MarkdownPart } from './markdownParts';

// A note's text as sanitised Markdown, in the notes panel and the sticky-note window.
//
// A short note is rendered at once. A long one (up to the 2 MB a note may hold) would hold the
// window for as long as it takes to read, sanitise and lay out all of it, so it comes in steps:
// its beginning is rendered at once, the whole note is read off the page's thread (a worker), and
// its parts then replace the beginning and follow it a few at a time, each sanitised as it goes
// in. A part out of view is not laid out until it scrolls near. Until the last part is in, a
// line under what is shown says that the rest is still being read.

export const RENDER_AT_ONCE = 64 * 1024;
// The beginning shown while the whole note is read.
export const HEAD_BYTES = 16 * 1024;
// How long one step may insert parts before the window gets its turn.
const STEP_MS = 12;
// Said under a long note's beginning until the whole note is shown.
export const READING_REST = 'Reading the rest of the note…';

// Reads the note's parts somewhere, hands them to `done` once; the answer stops the reading.
export type PartsReader = (text: string, done: (parts: MarkdownPart[]) => void) => () => void;

// The beginning of `text`, cut after a blank line (or else a line) when one is near the end.
export function headOf(text: string): string {
  if (text.length <= HEAD_BYTES) return text;
  for (const mark of ['\n\n', '\n']) {
    const at = text.lastIndexOf(mark, HEAD_BYTES);
    if (at >= HEAD_BYTES / 2) return text.slice(0, at);
  }
  return text.slice(0, HEAD_BYTES);
}

function readOnThisThread(text: string, done: (parts: MarkdownPart[]) => void): () => void {
  const timer = setTimeout(() => done(markdownParts(text)), 0);
  return () => clearTimeout(timer);
}

// In a worker where the page may start one; on this thread where it may not, and once the page's
// connection is lost (the worker's script would be fetched from whoever holds the port by then).
export const readParts: PartsReader = (text, done) => {
  if (!mayLoadCode()) return readOnThisThread(text, done);
  let worker: Worker;
  try {
    worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return readOnThisThread(text, done);
  }
  let stopFallback: (() => void) | null = null;
  worker.onmessage = (event: MessageEvent<MarkdownPart[]>) => {
    worker.terminate();
    done(event.data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    worker.terminate();
    stopFallback = readOnThisThread(text, done);
  };
  worker.postMessage(text);
  return () => {
    worker.terminate();
    stopFallback?.();
  };
};

function partElement(html: string, size: number, continues: boolean): HTMLElement {
  const part = document.createElement('div');
  part.className = 'md-part';
  if (continues) part.dataset.continues = '';
  // The height it is given until it is laid out: about a line of text per 40 characters.
  part.style.setProperty('contain-intrinsic-size', `auto ${Math.max(24, Math.round(size / 2))}px`);
  part.innerHTML = sanitizeNoteHtml(html);
  return part;
}

// Shows a long note's Markdown in `box`, step by step, and calls `whole` once all of it is in; the
// answer stops it.
export function showLongMarkdown(
  box: HTMLElement,
  text: string,
  read: PartsReader = readParts,
  whole: () => void = () => {},
): () => void {
  const head = headOf(text);
  box.replaceChildren(partElement(renderMarkdown(head), head.length, false));
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const insert = (parts: MarkdownPart[], from: number) => {
    timer = null;
    if (stopped) return;
    const until = performance.now() + STEP_MS;
    const shown = document.createDocumentFragment();
    let next = from;
    let before = from === 0 ? null : box.lastElementChild;
    do {
      const part = parts[next++];
      const element = partElement(part.html, part.size, part.continues);
      // The part before one that carries on its last block is marked too (a mark its style reads,
      // rather than a look at the next part, which would restyle every part at each insertion).
      if (part.continues && before instanceof HTMLElement) before.dataset.continued = '';
      shown.append(element);
      before = element;
    } while (next < parts.length && performance.now() < until);
    if (from === 0) box.replaceChildren(shown);
    else box.append(shown);
    if (next < parts.length) timer = setTimeout(() => insert(parts, next), 0);
    else whole();
  };
  const stopReading = read(text, (parts) => {
    if (stopped) return;
    if (parts.length > 0) {
      insert(parts, 0);
      return;
    }
    box.replaceChildren();
    whole();
  });
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    stopReading();
  };
}

function LongMarkdown({ text, read }: { text: string; read?: PartsReader }) {
  const box = useRef<HTMLDivElement>(null);
  const [reading, setReading] = useState(true);
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    setReading(true);
    const stop = showLongMarkdown(element, text, read, () => setReading(false));
    return () => {
      stop();
      element.replaceChildren();
    };
  }, [text, read]);
  return (
    <>
      <div ref={box} />
      {reading && (
        <div role="status" className="mt-3 text-xs italic opacity-70">
          {READING_REST}
        </div>
      )}
    </>
  );
}

function ShortMarkdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div dangerouslySetInnerHTML={{ __html: html }} />;
}

export function MarkdownView({ text, read }: { text: string; read?: PartsReader }) {
  return text.length <= RENDER_AT_ONCE ? <ShortMarkdown text={text} /> : <LongMarkdown text={text} read={read} />;
}

export default MarkdownView;
