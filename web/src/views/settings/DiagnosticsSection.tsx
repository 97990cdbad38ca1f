import { useCallback, useEffect, useState } from 'react';
import { api, diagApi } from '../../api';
import type { CrashEntry } from '../../api';
import { errorText } from '../../host/transport';
import { confirmDialog, deleteChoice } from '../../lib/dialog';
import { useAppStore } from '../../store/app';
import { CrashViewer } from './CrashViewer';
import { buttonClass, dangerButtonClass } from './fields';
import { Glyph } from '../../lib/icons';

export const THEME_KEY = 'orvix-theme';

// Removes every key of the page's local storage but the theme: all keys are read first, then
// removed one by one. Storage failures are ignored.
export function clearLocalStorageButTheme(): void {
  try {
    const storage = window.localStorage;
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key !== THEME_KEY) keys.push(key);
    }
    for (const key of keys) {
      try {
        storage.removeItem(key);
      } catch {
        // keep going
      }
    }
  } catch {
    // unreadable storage: nothing to clear
  }
}

function eventCountText(count: number): string {
  return `${count.toLocaleString()} event${count === 1 ? '' : 's'} in store`;
}

export function DiagnosticsSection() {
  const bootstrapErrors = useAppStore((s) => s.bootstrapErrors);
  const [dataDir, setDataDir] = useState<string | null>(null);
  const [eventCount, setEventCount] = useState<number | null>(null);
  const [crashes, setCrashes] = useState<CrashEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [viewing, setViewing] = useState<{ name: string; text: string } | null>(null);

  const loadCrashes = useCallback(async () => {
    setError(null);
    try {
      setCrashes(await diagApi.listCrashes());
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    let live = true;
    api
      .runtime()
      .then((info) => {
        if (!live) return;
        setDataDir(info.data_dir);
        setEventCount(info.event_count);
      })
      .catch(() => {});
    void loadCrashes();
    return () => {
      live = false;
    };
  }, [loadCrashes]);

  const openFolder = () => {
    api.revealDataDir().catch((e: unknown) => setError(errorText(e)));
  };

  const reset = async () => {
    const ok = await confirmDialog(
      'Reset Orvix to a clean state?\n\n' +
        'This wipes every task, timer, note, habit, and workspace from your local database. A timestamped backup of the database is kept inside the data folder so support can recover it by hand if needed.\n\n' +
        'Orvix will relaunch automatically.',
      { confirmLabel: 'Reset', danger: true },
    );
    if (!ok) return;
    setBusy(true);
    try {
      await api.resetAllData();
      // The database was moved aside and the program starts again in a moment; the page's own
      // keys go with it now, while a failed reset (which changes nothing) leaves them alone.
      clearLocalStorageButTheme();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const clearAll = async () => {
    if (!crashes || crashes.length === 0) return;
    const n = crashes.length;
    if (!(await confirmDialog(`Delete ${n} crash log${n === 1 ? '' : 's'}?`, deleteChoice))) return;
    setBusy(true);
    try {
      await diagApi.clearCrashes();
      await loadCrashes();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const view = async (name: string) => {
    try {
      setViewing({ name, text: await diagApi.readCrash(name) });
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="space-y-4 text-xs">
      <p className="leading-relaxed text-ink-400">
        Crash logs stay on this machine. Whenever Orvix's native side crashes it writes one file
        with the stack trace and lists it here, so you can copy it into a problem report. Nothing
        is uploaded; the files live under your per-user data directory.
      </p>

      <div className="hairline space-y-2 rounded-lg p-3">
        <div className="text-[11px] font-medium uppercase tracking-wider text-ink-400">Storage</div>
        {dataDir && (
          <div className="break-all font-mono text-[11px] text-ink-300" title="Data folder">
            {dataDir}
          </div>
        )}
        {eventCount !== null && <div className="tnum text-ink-300">{eventCountText(eventCount)}</div>}
        {bootstrapErrors.length > 0 && (
          <div className="text-amber-400">
            <Glyph glyph="⚠" /> Partial boot — some panels failed to load: {bootstrapErrors.join(', ')}. If symptoms
            persist, try Reset.
          </div>
        )}
        <div className="flex gap-2 pt-1">
          <button type="button" className={buttonClass} onClick={openFolder}>
            Open data folder
          </button>
          <button
            type="button"
            className={dangerButtonClass}
            disabled={busy}
            onClick={() => void reset()}
          >
            Reset all data…
          </button>
        </div>
        <div className="text-[10px] text-ink-500">
          Reset keeps a timestamped <code className="font-mono text-ink-400">backup-…</code> copy of
          the database inside the same folder. Nothing is sent off-device.
        </div>
      </div>

      <div className="flex items-center justify-between">
        <div className="text-[11px] font-medium uppercase tracking-wider text-ink-400">
          Crash logs
        </div>
        <div className="flex gap-2">
          <button type="button" className={buttonClass} onClick={() => void loadCrashes()}>
            Refresh
          </button>
          <button
            type="button"
            className={dangerButtonClass}
            disabled={busy || crashes === null || crashes.length === 0}
            onClick={() => void clearAll()}
          >
            Clear all
          </button>
        </div>
      </div>

      {error && <div className="break-all text-[11px] text-red-400">{error}</div>}

      {crashes !== null && crashes.length === 0 && (
        <div className="text-ink-500">{'No crashes recorded. '}</div>
      )}
      {crashes !== null && crashes.length > 0 && (
        <ul className="space-y-1.5">
          {crashes.map((c) => (
            <li key={c.name}>
              <button
                type="button"
                onClick={() => void view(c.name)}
                className="hairline block w-full rounded-md px-2.5 py-1.5 text-left hover:bg-ink-800/70"
              >
                <div className="flex items-baseline justify-between gap-3">
                  <span className="font-mono text-[11px] text-ink-200">{c.name}</span>
                  <span className="tnum shrink-0 text-[10px] text-ink-500">
                    {new Date(c.ts_ms).toLocaleString()} · {(c.size_bytes / 1024).toFixed(1)} KB
                  </span>
                </div>
                {c.snippet && (
                  <div className="mt-0.5 truncate font-mono text-[10px] text-ink-400">{c.snippet}</div>
                )}
              </button>
            </li>
          ))}
        </ul>
      )}

      {viewing && (
        <CrashViewer name={viewing.name} text={viewing.text} onClose={() => setViewing(null)} />
      )}
    </div>
  );
}
