import { useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useShallow } from 'zustand/react/shallow';
import { api, logRejection, type AudioState, type CompletionSound, type FocusState } from '../../api';
import { useOverlayLayer } from '../../lib/overlayStack';
import { useAppStore } from '../../store/app';
import { Glyph } from '../../lib/icons';

// Below the panes (40): a pane opened over the popover is the one Escape closes first.
const POPOVER_Z = 30;

export const completionSounds: { id: CompletionSound; label: string }[] = [
  { id: 'classic', label: 'Classic' },
  { id: 'chime', label: 'Chime' },
  { id: 'bell', label: 'Bell' },
  { id: 'beep', label: 'Beep' },
  { id: 'soft', label: 'Soft' },
];

const logged = logRejection('[FocusPopover]');

// What the popover's controls show and allow for the current audio and focus records.
export function popoverState(audio: AudioState | null, focus: FocusState | null) {
  const percent = audio ? Math.round(audio.volume * 100) : 0;
  return {
    percent,
    muted: audio?.muted === true,
    volumeLine: audio?.available === true ? `Volume ${percent}%` : 'No audio device',
    // The slider, "Test" and the sounds need an output and no mute; the mute toggle always works.
    audioDisabled: audio?.available !== true || audio.muted,
    dndSupported: focus?.supported === true,
    dndOn: focus?.dnd === true,
  };
}

function SectionLabel({ children }: { children: string }) {
  return <span className="text-[10px] font-semibold uppercase tracking-wider text-ink-400">{children}</span>;
}

// The command bar's sound and focus controls.
export function FocusPopover() {
  const [open, setOpen] = useState(false);
  // Where the popover goes: right-aligned under the trigger, 8 px below it.
  const [anchor, setAnchor] = useState({ top: 0, right: 0 });
  const triggerRef = useRef<HTMLButtonElement | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);
  // It holds the focus while it is open, and Escape closes it; the focus then goes back to where
  // it was (the trigger, for a click on it).
  useOverlayLayer(open, () => setOpen(false), POPOVER_Z, undefined, { panel: panelRef });
  const toggle = () => {
    const rect = triggerRef.current?.getBoundingClientRect();
    if (rect) setAnchor({ top: rect.bottom + 8, right: window.innerWidth - rect.right });
    setOpen((o) => !o);
  };
  const { audio, focus, setVolume, setMuted, setSound, testAudio, setDnd } = useAppStore(
    useShallow((s) => ({
      audio: s.audio,
      focus: s.focus,
      setVolume: s.setVolume,
      setMuted: s.setMuted,
      setSound: s.setSound,
      testAudio: s.testAudio,
      setDnd: s.setDnd,
    })),
  );
  const view = popoverState(audio, focus);

  return (
    <div className="relative shrink-0">
      <button
        type="button"
        title="Sound, focus, widgets"
        ref={triggerRef}
        aria-expanded={open}
        onClick={toggle}
        className="hairline flex h-7 items-center gap-1.5 rounded-lg px-2 text-xs text-ink-200 hover:bg-ink-800 hover:text-ink-100"
      >
        <span aria-hidden="true">
          <Glyph glyph={view.muted ? '🔇' : '🔔'} />
        </span>
        <span className="hidden md:inline">Focus</span>
      </button>
      {open &&
        // In the body: the bar's glass surface would hold a fixed layer inside itself.
        createPortal(
          <>
            <div className="fixed inset-0 z-30" onClick={() => setOpen(false)} />
            <div
              ref={panelRef}
              role="dialog"
              aria-modal="true"
              aria-label="Sound, focus, widgets"
              tabIndex={-1}
              style={{ top: anchor.top, right: anchor.right }}
              className="glass fixed z-30 w-72 rounded-xl p-3 shadow-2xl outline-none"
            >
              <div className="flex items-center justify-between">
                <SectionLabel>Completion ring</SectionLabel>
                <button
                  type="button"
                  onClick={() => setMuted(!view.muted).catch(logged)}
                  className={
                    view.muted
                      ? 'rounded-md border border-rose-400/40 bg-rose-500/15 px-2 py-0.5 text-[11px] font-medium text-rose-500'
                      : 'rounded-md border border-emerald-400/40 bg-emerald-500/15 px-2 py-0.5 text-[11px] font-medium text-emerald-500'
                  }
                >
                  {view.muted ? 'Muted' : 'On'}
                </button>
              </div>
              <input
                type="range"
                min={0}
                max={100}
                step={1}
                value={view.percent}
                disabled={view.audioDisabled}
                aria-label="Completion volume"
                onChange={(e) => setVolume(Math.round(Number(e.target.value)) / 100).catch(logged)}
                className="mt-2.5 w-full cursor-pointer accent-[rgb(var(--accent))] disabled:cursor-not-allowed disabled:opacity-40"
              />
              <div className="mt-1 flex items-center justify-between">
                <span className="tnum text-[11px] text-ink-300">{view.volumeLine}</span>
                <button
                  type="button"
                  disabled={view.audioDisabled}
                  onClick={() => testAudio().catch(logged)}
                  className="hairline rounded-md px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wide text-ink-200 hover:bg-ink-800 disabled:cursor-not-allowed disabled:opacity-40"
                >
                  Test
                </button>
              </div>
              <div className="mt-2 flex flex-wrap gap-1">
                {completionSounds.map(({ id, label }) => (
                  <button
                    key={id}
                    type="button"
                    disabled={view.audioDisabled}
                    aria-pressed={audio?.sound === id}
                    title={`Use the “${label}” completion sound (plays a preview)`}
                    onClick={() =>
                      setSound(id)
                        .then(() => testAudio())
                        .catch(logged)
                    }
                    className={
                      audio?.sound === id
                        ? 'rounded-md border border-accent/50 bg-accent/20 px-2 py-0.5 text-[11px] text-accent-glow disabled:cursor-not-allowed disabled:opacity-40'
                        : 'hairline rounded-md px-2 py-0.5 text-[11px] text-ink-300 hover:bg-ink-800 hover:text-ink-100 disabled:cursor-not-allowed disabled:opacity-40'
                    }
                  >
                    {label}
                  </button>
                ))}
              </div>

              <div className="hairline my-3 border-x-0 border-b-0" />
              <div className="flex items-center justify-between gap-3">
                <div className="flex flex-col">
                  <SectionLabel>Do not disturb</SectionLabel>
                  <span className="mt-0.5 text-[11px] text-ink-400">
                    {view.dndSupported ? 'GNOME notification banners' : 'Not supported on this desktop'}
                  </span>
                </div>
                <button
                  type="button"
                  aria-label="Do not disturb"
                  disabled={!view.dndSupported}
                  onClick={() => setDnd(!view.dndOn).catch(logged)}
                  className={
                    view.dndOn
                      ? 'rounded-md border border-amber-400/40 bg-amber-500/15 px-2 py-0.5 text-[11px] font-medium text-amber-500 disabled:cursor-not-allowed disabled:opacity-40'
                      : 'hairline rounded-md px-2 py-0.5 text-[11px] font-medium text-ink-300 disabled:cursor-not-allowed disabled:opacity-40'
                  }
                >
                  {view.dndOn ? 'On' : 'Off'}
                </button>
              </div>

              <div className="hairline my-3 border-x-0 border-b-0" />
              <button
                type="button"
                onClick={() => api.openTimerWidget().catch(logged)}
                className="w-full rounded-lg bg-accent px-3 py-1.5 text-xs font-semibold text-ink-950 hover:bg-accent-glow"
              >
                Pop up timer widget
              </button>
            </div>
          </>,
          document.body,
        )}
    </div>
  );
}
