import type { ReactNode } from 'react';

// Pieces shared by the sections of the settings pane.

export function SettingField({
  label,
  help,
  children,
}: {
  label: string;
  help?: ReactNode;
  children: ReactNode;
}) {
  return (
    <div className="space-y-1.5">
      <div className="text-[11px] font-medium uppercase tracking-wider text-ink-400">{label}</div>
      {children}
      {help && <div className="text-[10px] leading-snug text-ink-500">{help}</div>}
    </div>
  );
}

export function ToggleSwitch({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  label: string;
}) {
  return (
    <label className="inline-flex cursor-pointer select-none items-center gap-2">
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        onClick={() => onChange(!checked)}
        className={`relative h-4 w-7 shrink-0 rounded-full transition-colors duration-150 ${checked ? 'bg-accent' : 'bg-ink-700'}`}
      >
        <span
          className={`absolute top-0.5 h-3 w-3 rounded-full bg-white shadow transition-all duration-150 ${checked ? 'left-[14px]' : 'left-[2px]'}`}
        />
      </button>
      <span className="text-xs text-ink-200">{label}</span>
    </label>
  );
}

export function SaveStatus({ saving, error }: { saving: boolean; error?: string | null }) {
  if (error) return <div className="text-[10px] text-red-400">{error}</div>;
  if (saving) return <div className="text-[10px] text-ink-500">saving…</div>;
  return null;
}

export const inputClass =
  'hairline w-full rounded-md bg-ink-900 px-2 py-1.5 text-xs text-ink-100 outline-none placeholder:text-ink-500 focus:border-accent/60';

export const monoInputClass = `${inputClass} font-mono`;

// Enter leaves the field, which saves it.
export function blurOnEnter(e: React.KeyboardEvent<HTMLElement>) {
  if (e.key === 'Enter') {
    e.preventDefault();
    e.currentTarget.blur();
  }
}

export function choiceClass(selected: boolean): string {
  return selected
    ? 'rounded-md border border-accent/60 bg-accent/15 px-2.5 py-1 text-xs text-accent-glow'
    : 'hairline rounded-md px-2.5 py-1 text-xs text-ink-300 hover:bg-ink-800 hover:text-ink-100';
}

export const buttonClass =
  'hairline rounded-md px-2.5 py-1 text-xs text-ink-200 hover:bg-ink-800 hover:text-ink-100 disabled:cursor-default disabled:opacity-40 disabled:hover:bg-transparent';

export const dangerButtonClass =
  'rounded-md border border-danger/40 px-2.5 py-1 text-xs text-danger hover:bg-danger/10 disabled:cursor-default disabled:opacity-40 disabled:hover:bg-transparent';
