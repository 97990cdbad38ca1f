// The bridge to the program is set up first, before the rest of the bundle is evaluated, so that
// events (and the host's request to save pending edits) reach the page even before its first
// command, and the main window's start-up commands are already on their way.
import { started, view, withoutAccess } from './boot/early';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { scheduleUpdateCheck } from './boot/boot';
import { applyStoredTheme } from './theme/theme';
import { Root } from './views/Root';

// The longest the first drawing waits for the start-up commands' answers.
export const FIRST_DRAW_WAIT_MS = 150;

applyStoredTheme();
if (!withoutAccess) scheduleUpdateCheck(window.location.search);

// The window is drawn once its start-up answers are in (they come within a few milliseconds), so
// that its first paint shows its contents rather than empty panels that fill a moment later; a
// program slow to answer holds it back no longer than FIRST_DRAW_WAIT_MS.
let drawn = false;
const draw = () => {
  if (drawn) return;
  drawn = true;
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root view={view} />
    </StrictMode>,
  );
};
started.then(draw, draw);
window.setTimeout(draw, FIRST_DRAW_WAIT_MS);
