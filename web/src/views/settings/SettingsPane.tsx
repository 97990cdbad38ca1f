import { AnimatePresence, motion } from 'framer-motion';
import { useEffect, useRef, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { settingsApi } from '../../api';
import type { SettingsView } from '../../api';
import { errorText } from '../../host/transport';
import { useSettingsStore, type SettingsTab } from '../../store/overlays';
import { AboutSection } from './AboutSection';
import { AiSettingsSection } from './AiSettingsSection';
import { AudioSettingsSection } from './AudioSettingsSection';
import { DiagnosticsSection } from './DiagnosticsSection';
import { FocusSettingsSection } from './FocusSettingsSection';
import { isSettingsTab, settingsTabs } from './options';
import { TimerSettingsSection } from './TimerSettingsSection';
import { useOverlayLayer } from '../../lib/overlayStack';

// The settings dialog. It stays mounted for the page's life, so the last tab survives closing;
// each opening reads the settings again.
export function SettingsPane() {
  const { open, setOpen, consumePendingTab } = useSettingsStore(
    useShallow((s) => ({ open: s.open, setOpen: s.setOpen, consumePendingTab: s.consumePendingTab })),
  );
  const [tab, setTab] = useState<SettingsTab>('ai');
  const [settings, setSettings] = useState<SettingsView | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const opening = useRef(0);

  useEffect(() => {
    if (!open) return;
    const pending = consumePendingTab();
    if (isSettingsTab(pending)) setTab(pending);
    const run = ++opening.current;
    setLoading(true);
    setError(null);
    settingsApi.get().then(
      (view) => {
        if (run !== opening.current) return;
        setSettings(view);
        setLoading(false);
      },
      (e: unknown) => {
        if (run !== opening.current) return;
        setError(errorText(e));
        setSettings(null);
        setLoading(false);
      },
    );
  }, [open, consumePendingTab]);

  const panel = useRef<HTMLDivElement | null>(null);
  useOverlayLayer(open, () => setOpen(false), undefined, undefined, { panel });

  return (
    <AnimatePresence>
      {open && (
        <motion.div
          key="settings-backdrop"
          className="fixed inset-0 z-40 flex items-center justify-center bg-ink-950/60 backdrop-blur-sm"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.12 }}
          onMouseDown={(e) => {
            if (e.target === e.currentTarget) setOpen(false);
          }}
        >
          <motion.div
            ref={panel}
            role="dialog"
            aria-modal="true"
            aria-label="Settings"
            tabIndex={-1}
            className="glass flex h-[460px] w-[680px] max-w-[94vw] flex-col overflow-hidden rounded-2xl border shadow-2xl outline-none"
            initial={{ opacity: 0, y: -8, scale: 0.98 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: -8, scale: 0.98 }}
            transition={{ duration: 0.14 }}
          >
            <div className="flex shrink-0 items-center justify-between border-b border-ink-700/50 px-4 py-2.5">
              <h2 className="text-sm font-semibold text-ink-100">Settings</h2>
              <span className="text-[11px] text-ink-500">
                <kbd className="rounded border border-ink-600 bg-ink-800 px-1.5 py-px font-mono text-[10px] text-ink-300">
                  Esc
                </kbd>{' '}
                close
              </span>
            </div>
            <div className="flex min-h-0 flex-1">
              <nav className="w-28 shrink-0 border-r border-ink-700/50 py-2" role="tablist" aria-label="Settings sections">
                {settingsTabs.map((t) => (
                  <button
                    key={t.id}
                    type="button"
                    role="tab"
                    aria-selected={tab === t.id}
                    onClick={() => setTab(t.id)}
                    className={
                      tab === t.id
                        ? 'block w-full border-l-2 border-accent bg-accent/10 px-3 py-1.5 text-left text-xs text-accent-glow'
                        : 'block w-full border-l-2 border-transparent px-3 py-1.5 text-left text-xs text-ink-400 hover:bg-ink-800/50 hover:text-ink-200'
                    }
                  >
                    {t.label}
                  </button>
                ))}
              </nav>
              <div className="min-w-0 flex-1 overflow-y-auto p-4" role="tabpanel">
                {loading && <div className="text-xs text-ink-500">loading…</div>}
                {error && <div className="break-all text-xs text-red-400">{error}</div>}
                {!loading && settings && (
                  <Section key={tab} tab={tab} settings={settings} onSettings={setSettings} />
                )}
              </div>
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function Section({
  tab,
  settings,
  onSettings,
}: {
  tab: SettingsTab;
  settings: SettingsView;
  onSettings: (next: SettingsView) => void;
}) {
  switch (tab) {
    case 'ai':
      return <AiSettingsSection settings={settings} onSettings={onSettings} />;
    case 'timers':
      return <TimerSettingsSection settings={settings} onSettings={onSettings} />;
    case 'audio':
      return <AudioSettingsSection />;
    case 'focus':
      return <FocusSettingsSection />;
    case 'diag':
      return <DiagnosticsSection />;
    case 'about':
      return <AboutSection />;
  }
}
