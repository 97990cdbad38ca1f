import { afterEach, describe, expect, it, vi } from 'vitest';
import { externalLinkUrl, onRenderedLinkClick, renderMarkdown } from './markdown';

function rendered(text: string): HTMLElement {
  const box = document.createElement('div');
  box.innerHTML = renderMarkdown(text);
  return box;
}

describe('renderMarkdown', () => {
  it('renders GitHub-flavoured Markdown with single line breaks kept', () => {
    const box = rendered('# Plan\n\n**bold** and `code`\nnext line\n\n- [x] done\n- [ ] open');
    expect(box.querySelector('h1')?.textContent).toBe('Plan');
    expect(box.querySelector('strong')?.textContent).toBe('bold');
    expect(box.querySelector('p br')).not.toBeNull();
    const boxes = [...box.querySelectorAll('input')];
    expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
      ['checkbox', true, true],
      ['checkbox', false, true],
    ]);
    expect(renderMarkdown(undefined)).toBe('');
  });

  // Notes hold whatever was pasted into them; nothing of it may run, restyle or submit.
  it.each([
    ['a script tag', '<script>window.__pwned = 1</script>hi', 'script'],
    ['an event handler', '<img src="x" onerror="window.__pwned = 1">', '[onerror]'],
    ['a handler on a link', '<a href="https://example.org" onclick="window.__pwned=1">x</a>', '[onclick]'],
    ['a style block', '<style>body { display: none }</style>text', 'style'],
    ['a style attribute', '<p style="position:fixed;inset:0">cover</p>', '[style]'],
    ['a form', '<form action="https://example.org"><input type="text" name="q"><button>Go</button></form>', 'form, button, input[type="text"]'],
    ['a frame', '<iframe src="https://example.org"></iframe>', 'iframe'],
    ['an object and an embed', '<object data="x.swf"></object><embed src="x.swf">', 'object, embed'],
    ['a javascript: link', '[click](javascript:window.__pwned=1)', 'a[href^="javascript"]'],
    ['an svg with script', '<svg><script>window.__pwned=1</script><a xlink:href="javascript:1"><text>x</text></a></svg>', 'script, [*|href^="javascript"]'],
    ['nested HTML in Markdown', '**<span onmouseover="window.__pwned=1" style="color:red">hover</span>**', '[onmouseover], [style]'],
    ['a submit button bound to a form elsewhere', '<button form="f" formaction="https://example.org">x</button>', 'button, [formaction]'],
  ])('removes %s', (_, text, selector) => {
    const box = rendered(text);
    expect(box.querySelectorAll(selector)).toHaveLength(0);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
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
