// The links of rendered Markdown, apart from the renderer itself, so that a view can handle
// them without loading the renderer before it shows any Markdown.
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
