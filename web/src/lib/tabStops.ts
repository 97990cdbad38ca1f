// The controls of a part of the page that Tab reaches, in the order it reaches them, and the one
// Tab or Shift+Tab goes to next among them, going round at the ends. The engines differ in what
// their own Tab skips (links in some, buttons in others); within an overlay every control that
// takes the keyboard is a stop, alike in each.

const CANDIDATES = [
  'a[href]',
  'area[href]',
  'button',
  'input',
  'select',
  'textarea',
  'iframe',
  'summary',
  'audio[controls]',
  'video[controls]',
  '[contenteditable]:not([contenteditable="false"])',
  '[tabindex]',
].join(',');

// Whether a key press is Tab or Shift+Tab. WebKitGTK names Shift+Tab (the ISO_Left_Tab key of X)
// "Unidentified", on the Tab key's code.
export function isTabKey(e: KeyboardEvent | { key: string; code: string }): boolean {
  return e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');
}

// Shown, as far as the engine tells: in a box of its own, not hidden by a style or an attribute.
function shown(el: Element, within: Element): boolean {
  const check = (el as Element & { checkVisibility?: (options?: object) => boolean }).checkVisibility;
  if (typeof check === 'function') return check.call(el, { visibilityProperty: true });
  // Engines without the check (and pages without layout) are asked element by element.
  for (let node: Element | null = el; node && node !== within.parentElement; node = node.parentElement) {
    if (node.hasAttribute('hidden')) return false;
    const style = getComputedStyle(node);
    if (style.display === 'none' || (node === el && style.visibility === 'hidden')) return false;
  }
  return true;
}

// One stop per group of radio buttons: the checked one, or the first when none is.
function radioStop(input: HTMLInputElement, all: HTMLElement[]): boolean {
  if (input.type !== 'radio' || input.name === '') return true;
  const group = all.filter(
    (el): el is HTMLInputElement =>
      el instanceof HTMLInputElement && el.type === 'radio' && el.name === input.name && el.form === input.form,
  );
  const checked = group.find((el) => el.checked);
  return checked ? checked === input : group[0] === input;
}

export function tabStops(container: HTMLElement): HTMLElement[] {
  const all = [...container.querySelectorAll<HTMLElement>(CANDIDATES)];
  return all.filter((el) => {
    if (el.tabIndex < 0 || el.matches(':disabled') || el.closest('[inert]')) return false;
    if (el instanceof HTMLInputElement && el.type === 'hidden') return false;
    if (el instanceof HTMLInputElement && !radioStop(el, all)) return false;
    return shown(el, container);
  });
}

// Where Tab (or, with `back`, Shift+Tab) takes the focus from `from` among the stops of
// `container`: the next stop (the previous one), the first after the last (the last before the
// first); from an element of the container that is no stop, the first stop after it (the last
// before it); from outside, the first (the last). The container itself when it has no stop.
export function nextStop(container: HTMLElement, from: Element | null, back: boolean): HTMLElement {
  const stops = tabStops(container);
  if (stops.length === 0) return container;
  const at = from ? stops.indexOf(from as HTMLElement) : -1;
  if (at >= 0) return stops[(at + (back ? stops.length - 1 : 1)) % stops.length];
  if (from && from !== container && container.contains(from)) {
    const after = stops.findIndex((el) => (from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
    if (back) return stops[(after < 0 ? stops.length : after) - 1] ?? stops[stops.length - 1];
    return stops[after < 0 ? 0 : after];
  }
  return back ? stops[stops.length - 1] : stops[0];
}
