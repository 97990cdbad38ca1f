import { useEffect, useState } from 'react';
import { api } from '../../api';
import { currentWindow } from '../../host';
import { Glyph } from '../../lib/icons';

// Keeps the own window above other programs, or lets them cover it again. Renders nothing until
// the window's label is known.
export function PinButton({ className = '' }: { className?: string }) {
  const [label, setLabel] = useState<string | null>(null);
  const [pinned, setPinned] = useState(false);

  useEffect(() => {
    let live = true;
    currentWindow()
      .then(async (own) => {
        if (!live) return;
        setLabel(own.label);
        const onTop = await own.isAlwaysOnTop().catch(() => false);
        if (live) setPinned(onTop);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  if (label === null) return null;

  const toggle = () => {
    const next = !pinned;
    setPinned(next);
    api.windowSetAlwaysOnTop(label, next).catch(() => setPinned(!next));
  };

  return (
    <button
      type="button"
      aria-pressed={pinned}
      title={pinned ? 'Unpin (let other windows cover this)' : 'Pin on top (float above other apps)'}
      onClick={toggle}
      className={`inline-flex h-6 w-6 items-center justify-center rounded-md text-[12px] leading-none transition-opacity hover:bg-black/10 ${
        pinned ? 'text-amber-400' : 'opacity-60 hover:opacity-100'
      } ${className}`}
    >
      <Glyph glyph={pinned ? '📌' : '📍'} />
    </button>
  );
}
