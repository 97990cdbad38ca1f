// Keys and the keyboard focus belong to the topmost open overlay of the window, and to it alone.
// Every open overlay joins the stack with its Escape handler (and its z-layer, the same number as
// its CSS z-index), and, when it takes keys of its own wherever the focus is, its key handler; one
// window listener, in the capture phase, hands each Escape press to the top layer and keeps it
// from every other listener, and hands every other key to the top layer's key handler only. The
// top layer is the one with the highest z-layer, and among layers of one z-layer the one that
// opened last.
//
// An overlay that names its panel is modal: the focus goes into the panel as it opens, Tab and
// Shift+Tab go round the panel's controls while it is on top (the focus never reaches what lies
// behind it, and is brought back should anything else take it), and when it closes the focus
// goes back to where it was when it opened.
import { useEffect, useRef, type RefObject } from 'react';
import { isTabKey, nextStop } from './tabStops';

// The z-layers in use: the focus popover 30, the panes 40 (the default), a task's deadline picker
// 45, the keyboard sheet and the quick tour 50, the Ask pane 55, the command palette and the crash
// viewer 60, and the confirmation dialogs 70.
export const OVERLAY_Z = 40;

export type OverlayKeyHandler = (e: KeyboardEvent) => void;

// The panel of a modal overlay and what in it takes the focus first (the panel itself when not
// given: it then needs a tabIndex of -1).
export interface OverlayFocus {
  panel: RefObject<HTMLElement | null>;
  initial?: RefObject<HTMLElement | null>;
}

// Where the focus goes back to when an overlay closes, with the caret or selection of a text field
// there: an engine may select a field's whole text when a script focuses it (WebKit does), and a
// key typed then would replace it.
interface Place {
  element: HTMLElement;
  selection: [number, number, 'forward' | 'backward' | 'none'] | null;
}

function placeOf(element: HTMLElement | null): Place | null {
  if (!element) return null;
  let selection: Place['selection'] = null;
  if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) {
    try {
      if (element.selectionStart !== null && element.selectionEnd !== null) {
        selection = [element.selectionStart, element.selectionEnd, element.selectionDirection ?? 'none'];
      }
    } catch {
      // A field without a caret (a number field, say) is only focused.
    }
  }
  return { element, selection };
}

// Focuses the place; true when it took the focus.
function focusPlace(place: Place): boolean {
  const { element, selection } = place;
  element.focus({ preventScroll: true });
  if (document.activeElement !== element) return false;
  if (selection && (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) {
    try {
      element.setSelectionRange(...selection);
    } catch {
      // The field changed its kind meanwhile; the focus is enough.
    }
  }
  return true;
}

interface Modal {
  panel: () => HTMLElement | null;
  initial: () => HTMLElement | null;
  // Where the focus goes back to when the overlay closes.
  returnTo: Place | null;
  // The control in the panel that had the focus last.
  last: HTMLElement | null;
}

interface Layer {
  order: number;
  z: number;
  onEscape: () => void;
  onKey?: OverlayKeyHandler;
  modal?: Modal;
}

const layers: Layer[] = [];
let opened = 0;

function topLayer(): Layer | undefined {
  let top: Layer | undefined;
  for (const layer of layers) {
    if (!top || layer.z > top.z || (layer.z === top.z && layer.order > top.order)) top = layer;
  }
  return top;
}

function focused(): HTMLElement | null {
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

// Into the panel: to the control that had the focus last while it was there, else to the first.
function enter(modal: Modal): void {
  const panel = modal.panel();
  if (!panel) return;
  const target = modal.last?.isConnected && panel.contains(modal.last) ? modal.last : (modal.initial() ?? panel);
  target.focus({ preventScroll: true });
  // A first control that cannot take the focus now (disabled, say) leaves it to the panel.
  if (document.activeElement !== target) panel.focus({ preventScroll: true });
}

// The top layer is taken as the key arrives, before any handler of the key opens or closes one:
// Enter that runs a palette row over the tour closes the palette, and the tour does not move.
function onKeyDown(e: KeyboardEvent): void {
  const top = topLayer();
  if (!top) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopImmediatePropagation();
    top.onEscape();
    return;
  }
  top.onKey?.(e);
  const panel = top.modal?.panel();
  if (!isTabKey(e) || !panel || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  e.preventDefault();
  nextStop(panel, document.activeElement, e.shiftKey).focus();
}

// The focus taken by something behind the top overlay (a click cannot reach it, a view below may
// still call focus()) goes back into the overlay.
function onFocusIn(e: FocusEvent): void {
  const modal = topLayer()?.modal;
  const panel = modal?.panel();
  if (!modal || !panel?.isConnected) return;
  const target = e.target;
  if (target instanceof HTMLElement && panel.contains(target)) {
    modal.last = target;
    return;
  }
  enter(modal);
}

// Puts a layer on the stack; returns its removal (calling it again does nothing).
export function pushOverlay(
  onEscape: () => void,
  z = OVERLAY_Z,
  onKey?: OverlayKeyHandler,
  focus?: OverlayFocus,
): () => void {
  const layer: Layer = { order: ++opened, z, onEscape, onKey };
  if (focus) {
    layer.modal = {
      panel: () => focus.panel.current,
      initial: () => focus.initial?.current ?? null,
      returnTo: placeOf(focused()),
      last: null,
    };
  }
  if (layers.length === 0) {
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('focusin', onFocusIn, true);
  }
  layers.push(layer);
  const modal = layer.modal;
  if (modal && topLayer() === layer) {
    const panel = modal.panel();
    if (panel && !panel.contains(document.activeElement)) enter(modal);
  }
  return () => {
    const i = layers.indexOf(layer);
    if (i < 0) return;
    const wasTop = topLayer() === layer;
    layers.splice(i, 1);
    if (layers.length === 0) {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('focusin', onFocusIn, true);
    }
    if (modal) leave(modal, wasTop);
  };
}

// A modal layer has gone: the focus goes back where it was when it opened, when it was in the
// layer (or went with it) and that place is not behind another overlay; else into the overlay
// now on top.
function leave(modal: Modal, wasTop: boolean): void {
  const panel = modal.panel();
  // Layers opened from this one go back where this one would once they close.
  for (const other of layers) {
    const back = other.modal?.returnTo?.element;
    if (back && (!back.isConnected || (panel && panel.contains(back)))) other.modal!.returnTo = modal.returnTo;
  }
  const active = focused();
  if (!wasTop || (active && active.isConnected && !(panel && panel.contains(active)))) return;
  const next = topLayer()?.modal;
  const nextPanel = next?.panel();
  const back = modal.returnTo;
  if (back?.element.isConnected && (!nextPanel || nextPanel.contains(back.element)) && focusPlace(back)) return;
  if (next) enter(next);
}

// Keeps the component's overlay on the stack while `open` is true; with `focus` it is modal (see
// above). The handlers may change from render to render; the layer keeps its place.
export function useOverlayLayer(
  open: boolean,
  onEscape: () => void,
  z = OVERLAY_Z,
  onKey?: OverlayKeyHandler,
  focus?: OverlayFocus,
): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  const keyHandler = useRef(onKey);
  keyHandler.current = onKey;
  const takesKeys = onKey !== undefined;
  const focusRef = useRef(focus);
  focusRef.current = focus;
  const modal = focus !== undefined;
  useEffect(() => {
    if (!open) return;
    const f = focusRef.current;
    return pushOverlay(
      () => handler.current(),
      z,
      takesKeys ? (e) => keyHandler.current?.(e) : undefined,
      modal && f ? { panel: f.panel, initial: f.initial } : undefined,
    );
  }, [open, z, takesKeys, modal]);
}

// The number of layers on the stack (for tests).
export function overlayDepth(): number {
  return layers.length;
}
