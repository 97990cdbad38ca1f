import { describe, expect, it } from 'vitest';
import hostile from '../../../tests/hostile-notes.json';
import { marked, quickened } from './markdownLexer';

// Texts made of the pieces Markdown reads, in many orders: a fixed sequence of pseudo-random
// picks, the same at every run.
function piecesCorpus(count: number): string[] {
  const pieces = [
    '[', ']', '(', ')', '\\', '`', '``', '<', '>', '!', '*', '_', ' ', '  ', '\t', '\n', '\n\n', '=',
    '===', '---', '-', '- ', '#', '# ', '> ', '|', '| a |', '|---|', ':', '"', "'", 'a', 'word',
    'http://x.y', '\r', '\u2028', '1. ', '```', '~~~', '<div>', '[x] ', '    ', '](', '[a]: /u',
    'www.x', 'a@b.c', '\\]', '(a b)', '<p>', '\n===\n', '\n---\n', '\n  -\n',
  ];
  let seed = 0x2f6e2b1;
  const next = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return Array.from({ length: count }, () => {
    let text = '';
    for (let n = 1 + Math.floor(next() * 24); n > 0; n--) text += pieces[Math.floor(next() * pieces.length)];
    return text;
  });
}

// Texts written to reach the corners of the rules that were given other forms.
const CORNERS = [
  'Title\n===',
  'Title\n=====\nafter',
  'Two\nlines\n---\n',
  'Not\n\n---',
  '\nLeading line end\n===',
  'Carriage\rreturn\n===',
  'Line\u2028separator\n===',
  'Para\n- list\n===',
  'Para\n> quote\n===',
  'Para\n```\n===',
  'Para\n# heading\n===',
  'Para\n<div>\n===',
  'Para\n| a |\n|---|\n===',
  'Trailing space \n  ===  \n\n',
  '[label](https://example.org/a_(b)_c "title") rest',
  '[label](<angle address> "t")',
  '[a [nested] label](u)',
  '[`code ] in` label](u)',
  '[unclosed label(u)',
  '[label](unclosed address',
  '[label](a\\)b)',
  '[label](a b)',
  '![image](data:x)',
  '[ref][label] and [label] and [label][]\n\n[label]: https://example.org "t"',
  '[label\nover lines][ref]\n\n[ref]: /u',
  '[\\]escaped](u) [a]: b',
  '**bold [link](u) `code`** *[a](b)*',
  '`` `[a](b)` `` and <span>[x](y)</span>',
  '[a](b(c(d(e)f)g)h)',
];

function texts(): string[] {
  const notes = (hostile as { notes: { note: string }[] }).notes.map((row) => row.note);
  return [...CORNERS, ...notes, ...piecesCorpus(1500)];
}

// What a rule finds in `text`: from every place for a rule tried at the start of the text, every
// match along the text for one that searches it.
function finds(rule: RegExp, text: string): unknown[] {
  if (rule.global) return [...text.matchAll(rule)].map((m) => [m.index, ...m]);
  const found: unknown[] = [];
  for (let at = 0; at < text.length; at++) {
    rule.lastIndex = 0;
    const m = rule.exec(text.slice(at));
    found.push(m && [...m]);
  }
  return found;
}

describe('the rules given forms the desktop engine runs fast', () => {
  it('include the underlined heading, the links and the spans the emphasis rules skip', () => {
    const names = new Set(quickened.map((r) => r.name));
    for (const name of ['lheading', 'lheadingAfterDef', 'link', 'reflink', 'nolink', 'def', 'blockSkip']) {
      expect(names, name).toContain(name);
    }
  });

  it('match exactly what the rules they stand in for match', () => {
    const corpus = texts();
    for (const { table, name, original } of quickened) {
      const quick = table[name] as RegExp;
      expect(quick.source).not.toBe(original.source);
      for (const text of corpus) {
        expect(finds(quick, text), `${name} in ${JSON.stringify(text)}`).toEqual(finds(original, text));
      }
    }
  });

  it('leave the lexer reading every text as it reads it with the rules as marked wrote them', () => {
    const corpus = [...texts(), corpus2()];
    const lex = () => corpus.map((text) => JSON.stringify(marked.lexer(text)));
    const quick = lex();
    const forms = quickened.map(({ table, name }) => table[name]);
    try {
      for (const { table, name, original } of quickened) table[name] = original;
      expect(quick).toEqual(lex());
    } finally {
      quickened.forEach(({ table, name }, i) => (table[name] = forms[i]));
    }
  });
});

// A note of ordinary sections, as the preview of a long note reads.
function corpus2(): string {
  let text = '';
  for (let n = 1; n < 40; n++) {
    text +=
      `## Section ${n}\n\nA paragraph with **bold** and a [link](https://example.org/${n}).\n` +
      `Second line.\nSetext ${n}\n---\n\n- item\n- [ ] task\n\n| k | v |\n|---|---|\n| n | ${n} |\n\n`;
  }
  return text;
}
