import { useEffect, useState } from 'react';
import { api } from '../api';

// The main window.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api.runtime().then(
      (info) => live && setVersion(info.version),
      (e: unknown) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="bg-grid flex h-screen w-screen flex-col bg-ink-950 text-ink-100">
      <header className="glass flex h-12 shrink-0 items-center gap-3 border-x-0 border-t-0 px-4">
        <h1 className="text-base font-semibold tracking-tight text-ink-100">Orvix</h1>
        <span className="tnum text-xs text-ink-400">
          {error !== null ? (
            <span className="text-danger">{error}</span>
          ) : version !== null ? (
            `v${version}`
          ) : (
            '…'
          )}
        </span>
      </header>
      <main className="min-h-0 flex-1" />
    </div>
  );
}
