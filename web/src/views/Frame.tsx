import type { ReactNode } from 'react';

// The bare frame of a secondary window until its view is filled in.
export function Frame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex h-screen w-screen flex-col bg-ink-950 text-ink-100">
      <header className="hairline flex h-9 shrink-0 items-center border-x-0 border-t-0 px-3 text-sm font-medium text-ink-200">
        {title}
      </header>
      <main className="min-h-0 flex-1 overflow-auto p-3">{children}</main>
    </div>
  );
}
