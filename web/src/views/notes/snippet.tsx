// A keyword-search snippet as text: the note's words are never read as HTML; only the markers the
// search puts around matched words ("<mark>", "</mark>") become highlighting.
import type { ReactNode } from 'react';

export interface SnippetPart {
  text: string;
  marked: boolean;
}

const OPEN = '<mark>';
const CLOSE = '</mark>';

export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let marked = false;
  let text = '';
  let i = 0;
  const push = () => {
    if (text) parts.push({ text, marked });
    text = '';
  };
  while (i < snippet.length) {
    if (!marked && snippet.startsWith(OPEN, i)) {
      push();
      marked = true;
      i += OPEN.length;
    } else if (marked && snippet.startsWith(CLOSE, i)) {
      push();
      marked = false;
      i += CLOSE.length;
    } else {
      text += snippet[i];
      i += 1;
    }
  }
  push();
  return parts;
}

export function Snippet({ text }: { text: string }): ReactNode {
  return snippetParts(text).map((part, i) =>
    part.marked ? (
      <strong key={i} className="font-semibold text-accent-glow">
        {part.text}
      </strong>
    ) : (
      <span key={i}>{part.text}</span>
    ),
  );
}
