export { StickyNote } from './StickyNote';
export { StickySession, AUTOSAVE_MS, type StickySnapshot, type StickyDeps } from './session';
