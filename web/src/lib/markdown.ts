// The one Markdown renderer of the notes panel and the sticky-note window. A note is the user's
// own text, but it may hold anything pasted into it: what it renders can never run a script,
// restyle the program, submit anything or navigate the window it is shown in.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

marked.setOptions({ gfm: true, breaks: true });

const FORBID_TAGS = ['style', 'form', 'iframe', 'object', 'embed', 'button', 'select', 'textarea', 'option'];
const FORBID_ATTR = ['style', 'form', 'formaction', 'action'];

let hooked = false;

function installHooks(): void {
  if (hooked) return;
  hooked = true;
  // Inputs stay only as the disabled check boxes of task lists.
  DOMPurify.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName !== 'input' || !(node instanceof Element)) return;
    if ((node.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') {
      node.parentNode?.removeChild(node);
    }
  });
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (node instanceof Element && node.tagName === 'INPUT') {
      node.setAttribute('disabled', '');
      node.removeAttribute('name');
      node.removeAttribute('value');
    }
  });
}

// Markdown text → sanitised HTML text (an absent text renders as nothing).
export function renderMarkdown(text: string | null | undefined): string {
  installHooks();
  const html = marked.parse(text ?? '', { async: false });
  return DOMPurify.sanitize(html, {
    ADD_ATTR: ['target', 'rel'],
    FORBID_TAGS,
    FORBID_ATTR,
  });
}

// Addresses a rendered link may open: outside the program, never in its own window.
export function externalLinkUrl(href: string | null): string | null {
  if (!href) return null;
  let url: URL;
  try {
    // Relative addresses resolve against a base that is not the page's, so they never match.
    url = new URL(href, 'relative:/');
  } catch {
    return null;
  }
  if (url.protocol === 'http:' || url.protocol === 'https:' || url.protocol === 'mailto:') {
    return url.href;
  }
  return null;
}

// The click handler of an element holding rendered Markdown: a link click never navigates this
// window; a web or mail address opens outside the program (the desktop host hands a new window's
// web address to the desktop's browser; a browser opens a new tab without access to this page),
// any other address does nothing.
export function onRenderedLinkClick(event: {
  target: EventTarget | null;
  currentTarget: EventTarget | null;
  preventDefault(): void;
}): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const anchor = target.closest('a');
  if (!anchor) return;
  const container = event.currentTarget;
  if (container instanceof Element && !container.contains(anchor)) return;
  event.preventDefault();
  const url = externalLinkUrl(anchor.getAttribute('href'));
  if (url) window.open(url, '_blank', 'noopener,noreferrer');
}
