import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { chooseView, scheduleUpdateCheck } from './boot/boot';
import { host } from './host';
import { applyStoredTheme } from './theme/theme';
import { Root } from './views/Root';

// The bridge to the program is in place before anything else runs, so that events (and the
// host's request to save pending edits) reach the page even before its first command.
host();
applyStoredTheme();
scheduleUpdateCheck(window.location.search);
const view = chooseView(window.location.search);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root view={view} />
  </StrictMode>,
);
