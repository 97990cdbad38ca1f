import { updater } from '../host';

export type View =
  | { kind: 'main' }
  | { kind: 'sticky'; noteId: string }
  | { kind: 'widget'; widget: 'timer' | 'habits' | 'tasks' };

// A window's view, fixed for the life of its page, from its query string (values percent-decoded).
export function chooseView(search: string): View {
  const params = new URLSearchParams(search);
  const sticky = params.get('sticky');
  if (sticky) return { kind: 'sticky', noteId: sticky };
  const widget = params.get('widget');
  if (widget === 'timer' || widget === 'habits' || widget === 'tasks') {
    return { kind: 'widget', widget };
  }
  return { kind: 'main' };
}

export const UPDATE_CHECK_DELAY_MS = 4000;

// Looks for an update and installs it at once, without asking; the installer ends the program.
// A failure is only logged: the next check comes with the next start of the main window.
export async function checkForUpdates(): Promise<void> {
  try {
    const update = await updater.check();
    if (!update) return;
    await updater.downloadAndInstall();
  } catch (e) {
    console.warn('[updater] check failed:', e);
  }
}

// Only the main window checks: any "widget=" or "sticky=" in the raw query string rules it out,
// whatever view the query finally selects. Returns whether a check was scheduled.
export function scheduleUpdateCheck(search: string): boolean {
  if (search.includes('widget=') || search.includes('sticky=')) return false;
  setTimeout(() => void checkForUpdates(), UPDATE_CHECK_DELAY_MS);
  return true;
}
