import { useEffect } from 'react';
import { useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { TelemetryConsent } from './consent/TelemetryConsent';
import { startUsageReportSchedule } from './consent/usage';
import { KeyboardCheatsheet } from './KeyboardCheatsheet';
import { OverlayFrame } from './OverlayFrame';
import { Region } from './Region';
import { SettingsPane } from './settings/SettingsPane';
import { tourDue } from './tour/steps';
import { Tutorial } from './tour/Tutorial';

export { TOUR_SEEN_KEY } from './tour/steps';
export const TIMER_POLL_MS = 250;

// The window-wide shortcuts, checked on every key press, also while typing.
function onGlobalKey(e: KeyboardEvent) {
  if (!(e.ctrlKey || e.metaKey)) return;
  if (e.key === 'k' || e.key === 'K') {
    e.preventDefault();
    usePaletteStore.getState().toggle();
  } else if (e.key === ',') {
    e.preventDefault();
    useSettingsStore.getState().toggle();
  } else if (e.key === 'h' || e.key === 'H') {
    e.preventDefault();
    useHabitsPaneStore.getState().toggle();
  }
}

function Overlays() {
  const paletteOpen = usePaletteStore((s) => s.open);
  const setPalette = usePaletteStore((s) => s.set);
  const asking = usePaletteStore((s) => s.askPrompt !== null);
  const closeAsk = usePaletteStore((s) => s.closeAsk);
  const habitsOpen = useHabitsPaneStore((s) => s.open);
  const hideHabits = useHabitsPaneStore((s) => s.hide);
  const tourOpen = useTourStore((s) => s.open);
  const hideTour = useTourStore((s) => s.hide);

  return (
    <>
      {paletteOpen && (
        <Region scope="CommandPalette">
          <OverlayFrame title="Command palette" onClose={() => setPalette(false)} />
        </Region>
      )}
      {asking && (
        <Region scope="AskOrvix">
          <OverlayFrame title="Ask Orvix" onClose={closeAsk} />
        </Region>
      )}
      <Region scope="KeyboardCheatsheet">
        <KeyboardCheatsheet />
      </Region>
      <Region scope="SettingsPane">
        <SettingsPane />
      </Region>
      {habitsOpen && (
        <Region scope="HabitsPane">
          <OverlayFrame title="Habits" onClose={hideHabits} />
        </Region>
      )}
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

// The main window: command bar, the three working columns, the timeline and the overlays, each in
// a region of its own.
export function App() {
  const ready = useAppStore((s) => s.ready);
  const bootstrap = useAppStore((s) => s.bootstrap);
  const refreshTimers = useAppStore((s) => s.refreshTimers);

  useEffect(() => {
    void bootstrap();
  }, [bootstrap]);

  useEffect(() => {
    if (ready && tourDue()) useTourStore.getState().show();
  }, [ready]);

  useEffect(() => startUsageReportSchedule(), []);

  // Ticking is what completes due timers while this window lives (also while it is hidden).
  useEffect(() => {
    if (!ready) return;
    const id = window.setInterval(() => {
      refreshTimers().catch(() => {});
    }, TIMER_POLL_MS);
    return () => window.clearInterval(id);
  }, [ready, refreshTimers]);

  useEffect(() => {
    window.addEventListener('keydown', onGlobalKey);
    return () => window.removeEventListener('keydown', onGlobalKey);
  }, []);

  return (
    <div className="bg-grid flex h-screen w-screen flex-col bg-ink-950 text-ink-100">
      <Region scope="CommandBar" className="glass h-12 shrink-0 border-x-0 border-t-0" />
      <div className="grid min-h-0 flex-1 grid-cols-[240px_minmax(0,1fr)_360px] gap-3 px-3 pt-2">
        <Region scope="Sidebar" className="glass min-h-0 overflow-hidden rounded-2xl" />
        <Region scope="TimerStage" className="hairline min-h-0 overflow-hidden rounded-2xl" />
        <Region scope="NotesPanel" className="glass min-h-0 overflow-hidden rounded-2xl" />
      </div>
      <Region scope="TimelineBar" className="glass mt-3 h-10 shrink-0 border-x-0 border-b-0" />
      <Overlays />
    </div>
  );
}
