// Keys belong to the topmost open overlay of the window, and to it alone. Every open overlay
// joins the stack with its Escape handler (and its z-layer, the same number as its CSS z-index),
// and, when it takes keys of its own wherever the focus is, its key handler; one window listener,
// in the capture phase, hands each Escape press to the top layer and keeps it from every other
// listener, and hands every other key to the top layer's key handler only. The top layer is the
// one with the highest z-layer, and among layers of one z-layer the one that opened last.
import { useEffect, useRef } from 'react';

// The z-layers in use: the panes 40 (the default), a task's deadline picker 45, the keyboard
// sheet 50, the Ask pane 55, the command palette 60 and the confirmation dialogs 70.
export const OVERLAY_Z = 40;

export type OverlayKeyHandler = (e: KeyboardEvent) => void;

interface Layer {
  order: number;
  z: number;
  onEscape: () => void;
  onKey?: OverlayKeyHandler;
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

// The top layer is taken as the key arrives, before any handler of the key opens or closes one:
// Enter that runs a palette row over the tour closes the palette, and the tour does not move.
function onKeyDown(e: KeyboardEvent): void {
  const top = topLayer();
  if (!top) return;
  if (e.key !== 'Escape') {
    top.onKey?.(e);
    return;
  }
  e.preventDefault();
  e.stopImmediatePropagation();
  top.onEscape();
}

// Puts a layer on the stack; returns its removal (calling it again does nothing).
export function pushOverlay(onEscape: () => void, z = OVERLAY_Z, onKey?: OverlayKeyHandler): () => void {
  const layer: Layer = { order: ++opened, z, onEscape, onKey };
  if (layers.length === 0) window.addEventListener('keydown', onKeyDown, true);
  layers.push(layer);
  return () => {
    const i = layers.indexOf(layer);
    if (i < 0) return;
    layers.splice(i, 1);
    if (layers.length === 0) window.removeEventListener('keydown', onKeyDown, true);
  };
}

// Keeps the component's overlay on the stack while `open` is true. The handlers may change from
// render to render; the layer keeps its place.
export function useOverlayLayer(
  open: boolean,
  onEscape: () => void,
  z = OVERLAY_Z,
  onKey?: OverlayKeyHandler,
): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  const keyHandler = useRef(onKey);
  keyHandler.current = onKey;
  const takesKeys = onKey !== undefined;
  useEffect(() => {
    if (!open) return;
    return pushOverlay(() => handler.current(), z, takesKeys ? (e) => keyHandler.current?.(e) : undefined);
  }, [open, z, takesKeys]);
}

// The number of layers on the stack (for tests).
export function overlayDepth(): number {
  return layers.length;
}
