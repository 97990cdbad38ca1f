import { useEffect, useState } from 'react';
import { api, type RuntimeInfo } from '../../api';
import { useHabitsPaneStore, usePaletteStore, useSettingsStore, useTourStore } from '../../store/overlays';
import { useThemeStore } from '../../theme/theme';
import { FocusPopover } from './FocusPopover';
import { Glyph } from '../../lib/icons';
import { afterNextPaint } from '../../lib/paint';

export const CLOCK_MS = 1_000;

// The time of day, to the minute, read again every second. Its first text is made once the bar has
// been painted: a page's first date formatting sets up the locale's calendar and time-zone data
// (some 30-60 ms, a tenth of a second on a slow machine), which the window's first paint need not
// wait for. A task queued at once would often run before that paint.
function useClockText(): string {
  const [text, setText] = useState('');
  useEffect(() => {
    const show = () => setText(new Date().toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }));
    const cancelFirst = afterNextPaint(show);
    const id = window.setInterval(show, CLOCK_MS);
    return () => {
      cancelFirst();
      window.clearInterval(id);
    };
  }, []);
  return text;
}

function IconButton({
  glyph,
  tooltip,
  label,
  onClick,
}: {
  glyph: string;
  tooltip: string;
  label: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      title={tooltip}
      aria-label={label}
      onClick={onClick}
      className="hairline flex h-7 w-7 shrink-0 items-center justify-center rounded-lg text-sm text-ink-300 hover:bg-ink-800 hover:text-ink-100"
    >
      <Glyph glyph={glyph} />
    </button>
  );
}

function KeyCap({ children }: { children: string }) {
  return (
    <kbd className="rounded border border-ink-600 bg-ink-800 px-1 py-px font-mono text-[10px] text-ink-300">
      {children}
    </kbd>
  );
}

// The strip across the top of the main window.
export function CommandBar() {
  const [info, setInfo] = useState<RuntimeInfo | null>(null);
  const clock = useClockText();
  const theme = useThemeStore((s) => s.theme);
  const toggleTheme = useThemeStore((s) => s.toggleTheme);

  useEffect(() => {
    let live = true;
    api.runtime().then(
      (reply) => {
        if (live) setInfo(reply);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const dark = theme === 'dark';

  return (
    <div className="flex h-full items-center gap-3 px-3">
      <div className="flex shrink-0 items-center gap-2">
        <span className="flex h-6 w-6 items-center justify-center rounded-md border border-accent/30 bg-accent/20 text-[11px] font-semibold text-accent-glow">
          O
        </span>
        <span className="text-sm font-semibold text-ink-100">Orvix</span>
        <span className="text-[11px] text-ink-500" data-testid="app-version">
          v{info ? info.version : '…'}
        </span>
      </div>

      <button
        type="button"
        onClick={() => usePaletteStore.getState().set(true)}
        className="glass glass-on-ground flex h-8 min-w-0 flex-1 cursor-text items-center gap-2 rounded-lg px-3 text-left text-xs text-ink-400 hover:text-ink-300"
      >
        <KeyCap>Ctrl</KeyCap>
        <KeyCap>K</KeyCap>
        <span className="truncate">Search, spawn timers, jump to notes…</span>
      </button>

      <FocusPopover />

      <div className="flex shrink-0 items-center gap-1.5">
        <IconButton glyph="✦" tooltip="Ask Orvix" label="Ask Orvix" onClick={() => usePaletteStore.getState().ask('')} />
        <IconButton
          glyph="✓"
          tooltip="Habits (Ctrl+H)"
          label="Open habits tracker"
          onClick={() => useHabitsPaneStore.getState().toggle()}
        />
        <IconButton
          glyph={dark ? '☼' : '☾'}
          tooltip={dark ? 'Switch to light theme' : 'Switch to dark theme'}
          label="Toggle theme"
          onClick={toggleTheme}
        />
        <IconButton glyph="?" tooltip="Show quick tour" label="Show quick tour" onClick={() => useTourStore.getState().show()} />
        <IconButton
          glyph="⚙"
          tooltip="Settings (Ctrl+,)"
          label="Open settings"
          onClick={() => useSettingsStore.getState().toggle()}
        />
      </div>

      <span className="tnum shrink-0 text-xs text-ink-400">
        {clock}
      </span>
    </div>
  );
}
