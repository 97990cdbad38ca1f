// The one Markdown renderer of the notes panel and the sticky-note window. A note is the user's
// own text, but it may hold anything pasted into it: what it renders can never run a script,
// restyle the program, submit anything or navigate the window it is shown in.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

export { externalLinkUrl, onRenderedLinkClick } from './markdownLinks';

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
