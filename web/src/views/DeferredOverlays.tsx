// The main window's overlays that are loaded once it has first been painted: none of them is open
// when the window starts (a shortcut pressed meanwhile opens its overlay once it is here). They stay
// mounted for the page's life.
import { usePaletteStore, useTourStore } from '../store/overlays';
import { AskOrvix } from './ask/AskOrvix';
import { TelemetryConsent } from './consent/TelemetryConsent';
import { HabitsPane } from './habits/HabitsPane';
import { CommandPalette } from './palette/CommandPalette';
import { Region } from './Region';
import { SettingsPane } from './settings/SettingsPane';
import { Tutorial } from './tour/Tutorial';

export default function DeferredOverlays() {
  const paletteOpen = usePaletteStore((s) => s.open);
  const tourOpen = useTourStore((s) => s.open);
  const hideTour = useTourStore((s) => s.hide);

  return (
    <>
      {paletteOpen && (
        <Region scope="CommandPalette">
          <CommandPalette />
        </Region>
      )}
      {/* Mounted for the page's life: an answer streams on while the pane is closed. */}
      <Region scope="AskOrvix">
        <AskOrvix />
      </Region>
      <Region scope="SettingsPane">
        <SettingsPane />
      </Region>
      <Region scope="HabitsPane">
        <HabitsPane />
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
