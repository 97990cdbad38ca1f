import { useEffect } from 'react';
import { useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { KeyboardCheatsheet } from './KeyboardCheatsheet';
import { OverlayFrame } from './OverlayFrame';
import { NotesPanel } from './notes/NotesPanel';
import { Region } from './Region';
import { Sidebar } from './sidebar/Sidebar';
import { TimerStage } from './timers/TimerStage';

export const TIMER_POLL_MS = 250;
export const TOUR_SEEN_KEY = 'orvix.tutorial.seen.v1';

function tourSeen(): boolean {
  try {
    return window.localStorage.getItem(TOUR_SEEN_KEY) === '1';
  } catch {
    // Without readable storage the tour would show on every start: count it as seen.
    return true;
  }
}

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
  const settingsOpen = useSettingsStore((s) => s.open);
  const setSettings = useSettingsStore((s) => s.setOpen);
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
      {settingsOpen && (
        <Region scope="SettingsPane">
          <OverlayFrame title="Settings" onClose={() => setSettings(false)} />
        </Region>
      )}
      {habitsOpen && (
        <Region scope="HabitsPane">
          <OverlayFrame title="Habits" onClose={hideHabits} />
        </Region>
      )}
      {tourOpen && (
        <Region scope="Tutorial">
          <OverlayFrame title="Quick tour" onClose={hideTour} />
        </Region>
      )}
      <Region scope="TelemetryConsent" />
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
    if (ready && !tourSeen()) useTourStore.getState().show();
  }, [ready]);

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
        <Region scope="Sidebar" className="glass min-h-0 overflow-hidden rounded-2xl">
          <Sidebar />
        </Region>
        <Region scope="TimerStage" className="min-h-0 overflow-hidden rounded-2xl">
          <TimerStage />
        </Region>
        <Region scope="NotesPanel" className="glass min-h-0 overflow-hidden rounded-2xl">
          <NotesPanel />
        </Region>
      </div>
      <Region scope="TimelineBar" className="glass mt-3 h-10 shrink-0 border-x-0 border-b-0" />
      <Overlays />
    </div>
  );
}
