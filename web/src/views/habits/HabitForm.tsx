import { useIsPresent } from 'framer-motion';
import { useEffect, useRef, useState } from 'react';
import { api, type HabitKind } from '../../api';
import { SendFailure, useSendFailure } from '../../lib/sendFailure';
import { habitColors } from './rules';

// The new-habit form. Its texts live only while it is open; the pane drops it (and them) on close.
export function HabitForm({ onCreated }: { onCreated: () => void }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState<Extract<HabitKind, 'bool' | 'amount'>>('bool');
  const [target, setTarget] = useState('');
  const [unit, setUnit] = useState('');
  const [color, setColor] = useState<string>(habitColors[0]);
  const [saving, setSaving] = useState(false);
  const saveFailure = useSendFailure();
  const savingRef = useRef(false);
  const nameRef = useRef<HTMLInputElement>(null);

  // A form closed while it was still animating out (just after a habit was added, say) comes back
  // as the same form when it is opened again: it starts over then, as a new form would.
  const present = useIsPresent();
  const closed = useRef(false);
  useEffect(() => {
    if (!present) {
      closed.current = true;
      return;
    }
    if (closed.current) {
      closed.current = false;
      setName('');
      setKind('bool');
      setTarget('');
      setUnit('');
      setColor(habitColors[0]);
      savingRef.current = false;
      setSaving(false);
      saveFailure.clear();
    }
    nameRef.current?.focus();
  }, [present]);

  const trimmed = name.trim();

  const submit = async () => {
    if (!trimmed || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    saveFailure.clear();
    const amount = kind !== 'bool';
    try {
      await api.habitCreate({
        name: trimmed,
        kind,
        target: amount && target !== '' ? Number(target) : null,
        unit: amount && unit !== '' ? unit : null,
        color,
      });
      savingRef.current = false;
      onCreated();
      return;
    } catch (error) {
      // Refused (a negative target, for one) or not sent: the form stays as it was and says why.
      saveFailure.fail(error);
    }
    savingRef.current = false;
    setSaving(false);
  };

  const kindButton = (value: 'bool' | 'amount', label: string) => (
    <button
      type="button"
      aria-pressed={kind === value}
      onClick={() => setKind(value)}
      className={`px-3 text-xs font-medium transition-colors ${
        kind === value ? 'bg-accent/25 font-semibold text-accent-glow' : 'text-ink-400 hover:bg-ink-700/40 hover:text-ink-100'
      }`}
    >
      {label}
    </button>
  );

  return (
    <div className="space-y-3 border-b border-ink-700/60 bg-ink-800/40 px-5 py-4">
      <div className="flex items-stretch">
        <input
          ref={nameRef}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void submit();
            }
          }}
          placeholder="Habit name — e.g. Meditate, Push-ups, Water"
          aria-label="Habit name"
          className="h-9 min-w-0 flex-1 rounded-l-lg border border-ink-600 bg-ink-900/80 px-3 text-sm text-ink-100 placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
        />
        <div className="flex overflow-hidden rounded-r-lg border border-l-0 border-ink-600 bg-ink-900/60">
          {kindButton('bool', 'Yes / No')}
          <span className="w-px bg-ink-600" aria-hidden />
          {kindButton('amount', 'Amount')}
        </div>
      </div>

      {kind === 'amount' && (
        <div className="flex gap-2">
          <input
            type="number"
            min={0}
            step={0.1}
            value={target}
            onChange={(e) => setTarget(e.target.value)}
            placeholder="Daily target (optional, e.g. 30)"
            aria-label="Daily target"
            className="tnum h-9 min-w-0 flex-1 rounded-lg border border-ink-600 bg-ink-900/80 px-3 text-sm text-ink-100 placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
          />
          <input
            value={unit}
            onChange={(e) => setUnit(e.target.value)}
            placeholder="reps, min, ml, km…"
            aria-label="Unit"
            className="h-9 w-[160px] rounded-lg border border-ink-600 bg-ink-900/80 px-3 text-sm text-ink-100 placeholder:text-ink-500 focus:border-accent/60 focus:outline-none"
          />
        </div>
      )}

      <div className="flex items-center gap-3">
        <span className="text-[11px] font-medium uppercase tracking-wider text-ink-400">Color</span>
        <div className="flex items-center gap-2">
          {habitColors.map((c) => (
            <button
              key={c}
              type="button"
              aria-label={`color ${c}`}
              aria-pressed={color === c}
              onClick={() => setColor(c)}
              style={{ backgroundColor: c }}
              className={`h-5 w-5 rounded-full transition-transform ${
                color === c ? 'scale-110 ring-2 ring-ink-100 ring-offset-2 ring-offset-ink-900' : 'hover:scale-110'
              }`}
            />
          ))}
        </div>
        <button
          type="button"
          onClick={() => void submit()}
          disabled={!trimmed || saving}
          className="ml-auto h-8 rounded-lg bg-accent px-4 text-xs font-semibold text-ink-950 shadow-glow transition-opacity hover:bg-accent-glow disabled:cursor-not-allowed disabled:opacity-40 disabled:shadow-none"
        >
          {saving ? 'Adding…' : 'Add habit'}
        </button>
      </div>
      <SendFailure what="Habit not added" failure={saveFailure.failure} />
    </div>
  );
}
