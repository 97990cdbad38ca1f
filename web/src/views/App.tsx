import { Suspense, useEffect, useLayoutEffect } from 'react';
import { lazyView } from '../lib/lazyView';
import { usePainted } from '../lib/paint';
import { takeBootstrap, useAppStore } from '../store/app';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../store/overlays';
import { CommandBar } from './commandbar/CommandBar';
import { startUsageReportSchedule } from './consent/usage';
import { KeyboardCheatsheet } from './KeyboardCheatsheet';
import { NotesPanel } from './notes/NotesPanel';
import { Region } from './Region';
import { Sidebar } from './sidebar/Sidebar';
import { TimelineBar } from './timeline/TimelineBar';
import { TimerStage } from './timers/TimerStage';
import { tourDue } from './tour/steps';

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

const DeferredOverlays = lazyView(() => import('./DeferredOverlays'));

// The overlays: the keyboard sheet (which listens for its key from the start), and the others,
// loaded once the window has first been painted and then mounted for the page's life.
function Overlays() {
  const painted = usePainted();
  return (
    <>
      <Region scope="KeyboardCheatsheet">
        <KeyboardCheatsheet />
      </Region>
      {painted && (
        <Suspense fallback={null}>
          <DeferredOverlays />
        </Suspense>
      )}
    </>
  );
}

// The main window: command bar, the three working columns, the timeline and the overlays, each in
// a region of its own.
export function App() {
  const ready = useAppStore((s) => s.ready);
  const refreshTimers = useAppStore((s) => s.refreshTimers);
  const tourOpen = useTourStore((s) => s.open);

  // The start-up commands leave before the first paint (which, with the glass panels, takes a
  // while), so their answers are on the way while the window is drawn; main.tsx starts them even
  // before the first render.
  useLayoutEffect(() => {
    void takeBootstrap();
  }, []);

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

  // Listening from the moment the layout is in the document (a key pressed as it appears counts).
  useLayoutEffect(() => {
    window.addEventListener('keydown', onGlobalKey);
    return () => window.removeEventListener('keydown', onGlobalKey);
  }, []);

  return (
    <div className="flex h-screen w-screen flex-col bg-ink-950 text-ink-100">
      {/* Blurred under the quick tour's dimmed backdrop (see Tutorial). */}
      <div className={tourOpen ? 'bg-grid flex min-h-0 flex-1 flex-col blur-sm' : 'bg-grid flex min-h-0 flex-1 flex-col'}>
        <Region scope="CommandBar" className="glass glass-on-ground relative z-20 h-12 shrink-0 border-x-0 border-t-0">
          <CommandBar />
        </Region>
        <div className="grid min-h-0 flex-1 grid-cols-[240px_minmax(0,1fr)_360px] gap-3 px-3 pt-2">
          <Region scope="Sidebar" className="glass glass-on-ground min-h-0 overflow-hidden rounded-2xl">
            <Sidebar />
          </Region>
          <Region scope="TimerStage" className="min-h-0 overflow-hidden rounded-2xl">
            <TimerStage />
          </Region>
          <Region scope="NotesPanel" className="glass glass-on-ground min-h-0 overflow-hidden rounded-2xl">
            <NotesPanel />
          </Region>
        </div>
        <Region scope="TimelineBar" className="shrink-0 p-3">
          <TimelineBar />
        </Region>
      </div>
      <Overlays />
    </div>
  );
}
