// A long note's Markdown as HTML in parts of about the same size, so that the page can put them in
// one after the other and lay out only what is in view. The note is read as a whole (so every
// construct means what it means in the whole note), then its blocks are written out in groups. A
// block too long for one part is cut where the cut changes nothing one sees: a list between its
// items (an ordered list numbering on), a paragraph at one of its line breaks, a code block
// between its lines. The HTML is not sanitised here.
import type { Token, Tokens } from 'marked';
import { marked } from './markdownLexer';

export const PART_BYTES = 32 * 1024;

export interface MarkdownPart {
  html: string;
  // How much of the note's text it holds, in UTF-16 units.
  size: number;
  // It carries on the block the part before it ended in.
  continues: boolean;
}

const write = (tokens: Token[]) => marked.parser(tokens) as string;

function listPieces(list: Tokens.List, target: number): Token[][] {
  const pieces: Token[][] = [];
  let from = 0;
  let size = 0;
  list.items.forEach((item, i) => {
    size += item.raw.length;
    if (size >= target || i === list.items.length - 1) {
      const start = list.ordered && typeof list.start === 'number' ? list.start + from : list.start;
      pieces.push([{ ...list, start, items: list.items.slice(from, i + 1) }]);
      from = i + 1;
      size = 0;
    }
  });
  return pieces;
}

function paragraphPieces(paragraph: Tokens.Paragraph, target: number): Token[][] {
  const pieces: Token[][] = [];
  let from = 0;
  let size = 0;
  const inline = paragraph.tokens;
  inline.forEach((token, i) => {
    size += token.raw.length;
    const last = i === inline.length - 1;
    // Cut at a line break, which the cut itself then stands for.
    if (last || (size >= target && token.type === 'br')) {
      pieces.push([{ ...paragraph, tokens: inline.slice(from, last ? i + 1 : i) }]);
      from = i + 1;
      size = 0;
    }
  });
  return pieces;
}

function codePieces(code: Tokens.Code, target: number): Token[][] {
  const pieces: Token[][] = [];
  const lines = code.text.split('\n');
  let from = 0;
  let size = 0;
  lines.forEach((line, i) => {
    size += line.length + 1;
    if (size >= target || i === lines.length - 1) {
      pieces.push([{ ...code, text: lines.slice(from, i + 1).join('\n') }]);
      from = i + 1;
      size = 0;
    }
  });
  return pieces;
}

function pieces(token: Token, target: number): Token[][] | null {
  if (token.raw.length <= target) return null;
  if (token.type === 'list') return listPieces(token as Tokens.List, target);
  if (token.type === 'paragraph') return paragraphPieces(token as Tokens.Paragraph, target);
  if (token.type === 'code') return codePieces(token as Tokens.Code, target);
  return null;
}

export function markdownParts(text: string, target = PART_BYTES): MarkdownPart[] {
  const parts: MarkdownPart[] = [];
  let group: Token[] = [];
  let size = 0;
  const flush = () => {
    if (group.length > 0) parts.push({ html: write(group), size, continues: false });
    group = [];
    size = 0;
  };
  for (const token of marked.lexer(text)) {
    const cut = pieces(token, target);
    if (!cut) {
      group.push(token);
      size += token.raw.length;
      if (size >= target) flush();
      continue;
    }
    flush();
    const share = Math.ceil(token.raw.length / cut.length);
    cut.forEach((piece, i) => parts.push({ html: write(piece), size: share, continues: i > 0 }));
  }
  flush();
  return parts;
}
