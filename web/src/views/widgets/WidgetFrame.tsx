import { useEffect, type ReactNode } from 'react';
import { PinButton } from './PinButton';
import { dragByHeader, hideOnCloseRequest, hideOwnWindow } from './ownWindow';

// The frame of the three widgets: a drag header with the title, the widget's extra, the pin and
// the close button, then the body. The window is hidden, never closed, on a close request.
export function WidgetFrame({
  title,
  extra,
  children,
}: {
  title: string;
  extra?: ReactNode;
  children: ReactNode;
}) {
  useEffect(() => hideOnCloseRequest(), []);

  return (
    <div className="flex h-screen w-screen select-none flex-col overflow-hidden bg-ink-950 text-ink-100">
      <header
        data-drag-region=""
        title="Drag to move"
        onPointerDown={dragByHeader}
        className="flex h-9 shrink-0 cursor-grab items-center justify-between gap-2 border-b border-ink-700 bg-ink-900 pl-2.5 pr-1.5"
      >
        <div data-drag-region="" className="pointer-events-none flex min-w-0 items-center gap-2">
          <span aria-hidden="true" className="text-[11px] leading-none text-ink-500">
            ⋮⋮
          </span>
          <span className="truncate text-[10px] font-semibold uppercase tracking-[0.18em] text-ink-300">
            {title}
          </span>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {extra}
          <PinButton />
          <button
            type="button"
            title="Close widget"
            onClick={() => void hideOwnWindow()}
            className="inline-flex h-6 w-6 items-center justify-center rounded-md text-[16px] leading-none text-ink-400 transition-colors hover:bg-ink-700 hover:text-ink-100"
          >
            ×
          </button>
        </div>
      </header>
      <div className="flex min-h-0 flex-1 flex-col">{children}</div>
    </div>
  );
}
