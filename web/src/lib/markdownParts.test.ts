import { describe, expect, it } from 'vitest';
import { marked } from './markdownLexer';
import { markdownParts } from './markdownParts';

const whole = (text: string) => marked.parse(text, { async: false });
const lines = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i + 1)).join('\n');

describe('markdownParts', () => {
  // Parts that only group whole blocks say together what the whole note says.
  it.each([
    ['sections', lines(40, (i) => `## Part ${i}\n\nText of part ${i} with **bold** and [a link][ref].\n`) + '\n[ref]: https://example.org'],
    ['a fence with blank lines', 'intro\n\n```\na\n\n\nb\n```\n\n' + lines(20, (i) => `para ${i}\n`)],
    ['a block of raw HTML with blank lines', '<pre>\nx\n\ny\n</pre>\n\n' + lines(20, (i) => `para ${i}\n`)],
  ])('of %s, put together, are the whole note', (_, text) => {
    const parts = markdownParts(text, 20);
    expect(parts.length).toBeGreaterThan(3);
    expect(parts.map((p) => p.html).join('')).toBe(whole(text));
    expect(parts.every((p) => !p.continues)).toBe(true);
  });

  it.each([
    [
      'a list, between items, numbering on',
      lines(6, (i) => `${i}. item ${i}`),
      12,
      ['<ol>\n<li>item 1</li>\n<li>item 2</li>\n</ol>\n', '<ol start="3">\n<li>item 3</li>\n<li>item 4</li>\n</ol>\n', '<ol start="5">\n<li>item 5</li>\n<li>item 6</li>\n</ol>\n'],
    ],
    [
      'a loose list, keeping its paragraphs',
      '- a\n\n- b\n\n- c',
      10,
      ['<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n', '<ul>\n<li><p>c</p>\n</li>\n</ul>\n'],
    ],
    [
      'a paragraph, at its line breaks',
      'one **1**\ntwo\nthree\nfour',
      10,
      ['<p>one <strong>1</strong></p>\n', '<p>two<br>three</p>\n', '<p>four</p>\n'],
    ],
    [
      'a code block, between its lines',
      '```\nline 1\nline 2\nline 3\n```',
      10,
      ['<pre><code>line 1\nline 2\n</code></pre>\n', '<pre><code>line 3\n</code></pre>\n'],
    ],
  ])('cut %s', (_, text, target, html) => {
    const parts = markdownParts(text, target);
    expect(parts.map((p) => p.html)).toEqual(html);
    expect(parts.map((p) => p.continues)).toEqual(html.map((_, i) => i > 0));
  });

  it('gives nothing for an empty note', () => {
    expect(markdownParts('')).toEqual([]);
  });
});
