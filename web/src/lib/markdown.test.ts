import { afterEach, describe, expect, it, vi } from 'vitest';
import hostile from '../../../tests/hostile-notes.json';
import { externalLinkUrl, onRenderedLinkClick, renderMarkdown } from './markdown';

function rendered(text: string): HTMLElement {
  const box = document.createElement('div');
  box.innerHTML = renderMarkdown(text);
  return box;
}

// Ordinary Markdown, as the notes hold it: rendered as it always was.
const ORDINARY: [string, string][] = [
  ['# H\n## H2\n###### H6', '<h1>H</h1>\n<h2>H2</h2>\n<h6>H6</h6>\n'],
  [
    'p **b** *i* ~~d~~ `c`\nline',
    '<p>p <strong>b</strong> <em>i</em> <del>d</del> <code>c</code><br>line</p>\n',
  ],
  ['- a\n- b\n\n3. x\n4. y', '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol start="3">\n<li>x</li>\n<li>y</li>\n</ol>\n'],
  [
    '- [x] done\n- [ ] open',
    '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n<li><input disabled="" type="checkbox"> open</li>\n</ul>\n',
  ],
  ['```js\nlet x = 1 < 2;\n```', '<pre><code>let x = 1 &lt; 2;\n</code></pre>\n'],
  ['> quote\n> more', '<blockquote>\n<p>quote<br>more</p>\n</blockquote>\n'],
  [
    '| a | b |\n|:-|-:|\n| 1 | 2 |',
    '<table>\n<thead>\n<tr>\n<th align="left">a</th>\n<th align="right">b</th>\n</tr>\n</thead>\n' +
      '<tbody><tr>\n<td align="left">1</td>\n<td align="right">2</td>\n</tr>\n</tbody></table>\n',
  ],
  ['---', '<hr>\n'],
  [
    '[l](https://example.org "t") <https://example.org/x> x@example.org',
    '<p><a href="https://example.org/" title="t" target="_blank" rel="noopener noreferrer">l</a> ' +
      '<a href="https://example.org/x" target="_blank" rel="noopener noreferrer">https://example.org/x</a> ' +
      '<a href="mailto:x@example.org" target="_blank" rel="noopener noreferrer">x@example.org</a></p>\n',
  ],
  [
    '![alt](data:image/png;base64,iVBORw0KGgo= "title")',
    '<p><img src="data:image/png;base64,iVBORw0KGgo=" alt="alt" title="title"></p>\n',
  ],
  [
    'H<sub>2</sub>O x<sup>2</sup> <kbd>Ctrl</kbd> <mark>m</mark> <abbr title="t">A</abbr>',
    '<p>H<sub>2</sub>O x<sup>2</sup> <kbd>Ctrl</kbd> <mark>m</mark> <abbr title="t">A</abbr></p>\n',
  ],
  ['a & b < c', '<p>a &amp; b &lt; c</p>\n'],
  ['<div>block</div>\n\n<span>inline</span>', '<div>block</div><p><span>inline</span></p>\n'],
];

describe('renderMarkdown', () => {
  it.each(ORDINARY)('renders %j as Markdown does', (text, html) => {
    expect(renderMarkdown(text)).toBe(html);
  });

  it('renders an absent text as nothing', () => {
    expect(renderMarkdown(undefined)).toBe('');
    expect(renderMarkdown(null)).toBe('');
  });

  // Notes hold whatever was pasted into them (the table is shared with the tests that show it
  // in the browser and in the desktop window).
  describe.each(hostile.notes)('$name', ({ note, gone }) => {
    it('leaves nothing that restyles, navigates, submits, loads or runs', () => {
      const box = rendered(note);
      document.body.append(box);
      try {
        expect(box.querySelectorAll(gone)).toHaveLength(0);
        for (const element of box.querySelectorAll('*')) {
          for (const name of element.getAttributeNames()) {
            expect(name, element.outerHTML).toMatch(/^(href|title|target|rel|src|alt|type|checked|disabled|start|align)$/);
          }
        }
        for (const link of box.querySelectorAll('a[href]')) {
          expect(link.getAttribute('href')).toMatch(/^(https?:\/\/|mailto:)/);
        }
        for (const image of box.querySelectorAll('img[src]')) {
          expect(image.getAttribute('src')).toMatch(/^data:image\//);
        }
        expect((window as { __pwned?: number }).__pwned).toBeUndefined();
      } finally {
        box.remove();
      }
    });
  });
});

describe('rendered links', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['https://example.org/a?b=1', 'https://example.org/a?b=1'],
    ['http://example.org', 'http://example.org/'],
    ['mailto:me@example.org', 'mailto:me@example.org'],
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['/index.html?widget=tasks', null],
    ['notes.md', null],
    ['//example.org/x', null],
    ['#top', null],
    [null, null],
  ])('%j opens %j outside the program', (href, url) => {
    expect(externalLinkUrl(href)).toBe(url);
  });

  it('never lets a click navigate the window, and opens web addresses in a new browsing context', () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const box = rendered('[web](https://example.org) [local](index.html) <a>bare</a>');
    document.body.append(box);
    const clicks = [...box.querySelectorAll('a')].map((a) => {
      const event = new MouseEvent('click', { bubbles: true, cancelable: true });
      box.addEventListener('click', (e) => onRenderedLinkClick(e), { once: true });
      a.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(clicks).toEqual([true, true, true]);
    expect(open.mock.calls).toEqual([['https://example.org/', '_blank', 'noopener,noreferrer']]);
    box.remove();
  });
});
