// The first code of every page, run before the rest of the bundle is evaluated: the bridge to the
// program is set up (the browser host's socket starts connecting now) and the main window's
// start-up commands are queued, so that their answers arrive while the page's own code is still
// being read and drawn. A page without access asks nothing. main.tsx imports this module before
// anything else.
import { accessState, host } from '../host';
import { startBootstrapEarly } from '../store/app';
import { chooseView } from './boot';

host();
export const view = chooseView(window.location.search);
export const withoutAccess = accessState() === 'no-token';
export const started = view.kind === 'main' && !withoutAccess ? startBootstrapEarly() : Promise.resolve();
