// The main window's overlays that are loaded once it has first been painted: none of them is open
// when the window starts (a shortcut pressed meanwhile opens its overlay once it is here). They stay
// mounted for the page's life; the panes from their first opening on.
import { Suspense, useState, type ReactNode } from 'react';
import { keepCodeAtHand } from '../host';
import { lazyView } from '../lib/lazyView';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { TelemetryConsent } from './consent/TelemetryConsent';
import { CommandPalette } from './palette/CommandPalette';
import { Region } from './Region';
import { Tutorial } from './tour/Tutorial';

// The panes (the Ask pane, settings, habits) come in one piece of code, fetched at the first
// opening of any of them: a window that opens none goes without it, about 2 MiB of the desktop
// window's web process.
const loadPanes = () => import('./panes');
keepCodeAtHand(loadPanes);
const AskOrvix = lazyView(() => loadPanes().then((m) => ({ default: m.AskOrvix })));
const SettingsPane = lazyView(() => loadPanes().then((m) => ({ default: m.SettingsPane })));
const HabitsPane = lazyView(() => loadPanes().then((m) => ({ default: m.HabitsPane })));

// A pane is mounted at its first opening and then stays for the page's life.
function OnceOpened({ open, children }: { open: boolean; children: ReactNode }) {
  const [opened, setOpened] = useState(open);
  if (open && !opened) setOpened(true);
  if (!open && !opened) return null;
  return <Suspense fallback={null}>{children}</Suspense>;
}

export default function DeferredOverlays() {
  const paletteOpen = usePaletteStore((s) => s.open);
  const askOpen = usePaletteStore((s) => s.askPrompt !== null);
  const settingsOpen = useSettingsStore((s) => s.open);
  const habitsOpen = useHabitsPaneStore((s) => s.open);
  const tourOpen = useTourStore((s) => s.open);
  const hideTour = useTourStore((s) => s.hide);

  return (
    <>
      {paletteOpen && (
        <Region scope="CommandPalette">
          <CommandPalette />
        </Region>
      )}
      {/* Mounted from its first opening on: an answer streams on while the pane is closed. */}
      <Region scope="AskOrvix">
        <OnceOpened open={askOpen}>
          <AskOrvix />
        </OnceOpened>
      </Region>
      <Region scope="SettingsPane">
        <OnceOpened open={settingsOpen}>
          <SettingsPane />
        </OnceOpened>
      </Region>
      <Region scope="HabitsPane">
        <OnceOpened open={habitsOpen}>
          <HabitsPane />
        </OnceOpened>
      </Region>
      {tourOpen && (
        <Region scope="Tutorial">
          <Tutorial open={tourOpen} onClose={hideTour} />
        </Region>
      )}
      <Region scope="TelemetryConsent">
        <TelemetryConsent />
      </Region>
    </>
  );
}
