// What an element shows, as text with each of the program's icons written as its name in
// brackets ("[bell] Focus"), so that a test tells a drawn icon from a glyph set as text.
export function shownText(element: Element): string {
  let text = '';
  const walk = (node: Node) => {
    if (node instanceof SVGElement && node.hasAttribute('data-icon')) {
      text += `[${node.getAttribute('data-icon')}]`;
      return;
    }
    if (node.nodeType === Node.TEXT_NODE) text += node.textContent ?? '';
    node.childNodes.forEach(walk);
  };
  walk(element);
  return text;
}
