// The one Markdown renderer of the notes panel and the sticky-note window. A note is the user's
// own text, but it may hold anything pasted into it: what it renders can never run a script,
// restyle the program, submit anything, load anything from outside or navigate the window it is
// shown in.
//
// So the sanitiser keeps only what Markdown itself writes (and a few text-level tags people put
// into Markdown by hand), each with the attributes Markdown gives it, and nothing else: no class,
// id, name or style (the page's own style sheet and scripts key on those), no data-, aria- or
// role attributes (the page's code and its accessibility tree do), and no element that can
// navigate, submit, frame, play or draw by itself (forms, image maps, frames, media, SVG,
// MathML, dialogs, custom elements). A link keeps its address only when it is a web or mail
// address, which the view's link handler opens outside the program; an image keeps its source
// only when the note holds the picture itself (a data: address), the one kind of source that
// loads nothing from anywhere under the page's content security policy.
import DOMPurify, { type Config } from 'dompurify';
import { marked } from './markdownLexer';
import { externalLinkUrl } from './markdownLinks';

export { externalLinkUrl, onRenderedLinkClick } from './markdownLinks';

// Every element a rendered note may hold, and the attributes each may keep.
const KEPT: Record<string, readonly string[]> = {
  h1: [],
  h2: [],
  h3: [],
  h4: [],
  h5: [],
  h6: [],
  p: [],
  br: [],
  hr: [],
  blockquote: [],
  pre: [],
  code: [],
  em: [],
  strong: [],
  del: [],
  s: [],
  b: [],
  i: [],
  u: [],
  ins: [],
  mark: [],
  sub: [],
  sup: [],
  small: [],
  kbd: [],
  abbr: ['title'],
  span: [],
  div: [],
  ul: [],
  ol: ['start'],
  li: [],
  dl: [],
  dt: [],
  dd: [],
  table: [],
  thead: [],
  tbody: [],
  tr: [],
  th: ['align'],
  td: ['align'],
  // Written by the renderer itself: target and rel (see below).
  a: ['href', 'title', 'target', 'rel'],
  img: ['src', 'alt', 'title'],
  // Only the check boxes of task lists, always disabled.
  input: ['type', 'checked', 'disabled'],
};

const ALLOWED_TAGS = Object.keys(KEPT);
const ALLOWED_ATTR = [...new Set(Object.values(KEPT).flat())];

// Pictures held in the note itself. An SVG shown as an image runs nothing and loads nothing.
const INLINE_IMAGE = /^data:image\/(?:png|gif|jpeg|jpg|webp|avif|bmp|x-icon|svg\+xml)[;,]/i;

const CONFIG: Config = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  ALLOW_SELF_CLOSE_IN_ATTR: false,
  RETURN_TRUSTED_TYPE: false,
};

type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;

// A sanitiser of this module's own, so that its hooks apply to nothing else.
function sanitiser(): Purifier {
  if (purifier) return purifier;
  const purify = DOMPurify(window);
  purify.addHook('uponSanitizeElement', (node, data) => {
    if (data.tagName !== 'input' || !(node instanceof Element)) return;
    if ((node.getAttribute('type') ?? '').toLowerCase() !== 'checkbox') node.remove();
  });
  purify.addHook('afterSanitizeAttributes', (node) => {
    if (!(node instanceof Element)) return;
    const tag = node.tagName.toLowerCase();
    const kept = KEPT[tag] ?? [];
    for (const name of node.getAttributeNames()) {
      if (!kept.includes(name)) node.removeAttribute(name);
    }
    if (tag === 'a') {
      const url = externalLinkUrl(node.getAttribute('href'));
      // A link opens outside the program in a browsing context of its own, or not at all.
      node.removeAttribute('target');
      node.removeAttribute('rel');
      if (url) {
        node.setAttribute('href', url);
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      } else {
        node.removeAttribute('href');
      }
    } else if (tag === 'img') {
      const src = node.getAttribute('src');
      if (src !== null && !INLINE_IMAGE.test(src.trim())) node.removeAttribute('src');
    } else if (tag === 'input') {
      node.setAttribute('type', 'checkbox');
      node.setAttribute('disabled', '');
    }
  });
  purifier = purify;
  return purify;
}

// HTML that Markdown wrote → what of it a note may show.
export function sanitizeNoteHtml(html: string): string {
  return sanitiser().sanitize(html, CONFIG) as string;
}

// Markdown text → sanitised HTML text (an absent text renders as nothing).
export function renderMarkdown(text: string | null | undefined): string {
  return sanitizeNoteHtml(marked.parse(text ?? '', { async: false }));
}
