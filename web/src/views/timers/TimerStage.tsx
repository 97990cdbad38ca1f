import { AnimatePresence, motion } from '../../lib/motion';
import { useState, type FormEvent } from 'react';
import { api, logRejection } from '../../api';
import { useAppStore } from '../../store/app';
import { createAndStart, customTimer, parseMinutes } from './actions';
import { stagePresets } from './presets';
import { TimerCard } from './TimerCard';

const logFailure = logRejection('[TimerStage]');

function KeyCap({ children }: { children: string }) {
  return (
    <kbd className="hairline rounded bg-ink-800 px-1.5 py-0.5 font-mono text-[11px] text-ink-200">
      {children}
    </kbd>
  );
}

interface FormFields {
  name: string;
  setName: (name: string) => void;
  // The minutes as typed: the field may be empty while the user types, and once left it shows
  // the whole minutes it stands for ("2.7" is 2).
  minutesText: string;
  setMinutesText: (text: string) => void;
}

function NewTimerForm({
  name,
  setName,
  minutesText,
  setMinutesText,
  onStarted,
}: FormFields & { onStarted: () => void }) {
  const startCustom = (e: FormEvent) => {
    e.preventDefault();
    const args = customTimer(name, parseMinutes(minutesText));
    if (!args) return;
    createAndStart(args)
      .then(() => {
        setName('');
        onStarted();
      })
      .catch(logFailure);
  };

  return (
    <motion.div
      initial={{ opacity: 0, height: 0 }}
      animate={{ opacity: 1, height: 'auto' }}
      exit={{ opacity: 0, height: 0 }}
      transition={{ duration: 0.18 }}
      className="overflow-hidden"
    >
      <div className="flex flex-col gap-3 pb-4">
        <div className="flex flex-wrap gap-2" role="group" aria-label="Presets">
          {stagePresets.map((preset) => (
            <button
              key={preset.label}
              type="button"
              className="rounded-lg bg-ink-800/70 px-3 py-1.5 text-sm text-ink-100 transition hover:bg-ink-700"
              style={{ borderLeft: `2px solid ${preset.color}` }}
              onClick={() =>
                createAndStart({ name: preset.label, duration_ms: preset.ms, color: preset.color }).catch(
                  logFailure,
                )
              }
            >
              {preset.label}
            </button>
          ))}
        </div>
        {/* In a narrow column the name has a line of its own above the minutes and "Start". */}
        <form className="flex flex-wrap items-center gap-2" onSubmit={startCustom}>
          <input
            type="text"
            value={name}
            placeholder="Custom timer name"
            aria-label="Custom timer name"
            onChange={(e) => setName(e.target.value)}
            className="hairline min-w-0 flex-[1_1_9rem] rounded-lg bg-ink-900/70 px-3 py-1.5 text-sm text-ink-100 placeholder:text-ink-500 focus:outline-none"
          />
          <input
            type="number"
            min={1}
            value={minutesText}
            aria-label="Minutes"
            onChange={(e) => setMinutesText(e.target.value)}
            onBlur={() => {
              if (minutesText !== '') setMinutesText(String(parseMinutes(minutesText)));
            }}
            className="tnum hairline w-20 rounded-lg bg-ink-900/70 px-2 py-1.5 text-right text-sm text-ink-100 focus:outline-none"
          />
          <span className="text-sm text-ink-400">min</span>
          <button
            type="submit"
            className="rounded-lg bg-accent px-3 py-1.5 text-sm font-medium text-ink-950 transition hover:bg-accent-glow"
          >
            Start
          </button>
        </form>
      </div>
    </motion.div>
  );
}

// The middle column: every timer as a card, and the form that starts new ones.
export function TimerStage() {
  const timers = useAppStore((s) => s.timers);
  const [formOpen, setFormOpen] = useState(false);
  // The custom timer's name and length outlive the form: closing it keeps them, and after a
  // start the minutes keep their last value.
  const [name, setName] = useState('');
  const [minutesText, setMinutesText] = useState('25');

  return (
    <section className="glass glass-on-ground flex h-full min-h-0 flex-col rounded-2xl p-4" aria-label="Focus stage">
      {/* The buttons go under the title when the column is too narrow for both on one line. */}
      <header className="mb-4 flex flex-wrap items-start justify-between gap-x-3 gap-y-2">
        <div className="min-w-0 flex-[1_1_12rem]">
          <h2 className="text-base font-semibold text-ink-100">Focus stage</h2>
          <p className="text-xs text-ink-400">Parallel timers, wall-clock math, survives reboot.</p>
        </div>
        <div className="flex min-w-0 flex-wrap items-center gap-2">
          <button
            type="button"
            title="Open as a floating always-on-top widget"
            className="hairline whitespace-nowrap rounded-lg px-3 py-1.5 text-sm text-ink-200 transition hover:bg-ink-800 hover:text-ink-100"
            onClick={() => api.openTimerWidget().catch(logFailure)}
          >
            ↗ Pop up
          </button>
          <button
            type="button"
            aria-expanded={formOpen}
            className={
              formOpen
                ? 'hairline whitespace-nowrap rounded-lg px-3 py-1.5 text-sm text-ink-200 transition hover:bg-ink-800'
                : 'whitespace-nowrap rounded-lg bg-accent/15 px-3 py-1.5 text-sm font-medium text-accent-glow transition hover:bg-accent/25'
            }
            onClick={() => setFormOpen((open) => !open)}
          >
            {formOpen ? 'Cancel' : '+ New timer'}
          </button>
        </div>
      </header>

      <AnimatePresence initial={false}>
        {formOpen && (
          <NewTimerForm
            key="form"
            name={name}
            setName={setName}
            minutesText={minutesText}
            setMinutesText={setMinutesText}
            onStarted={() => setFormOpen(false)}
          />
        )}
      </AnimatePresence>

      <div className="min-h-0 flex-1 overflow-y-auto pr-1">
        {timers.length === 0 ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-center">
            <p className="text-sm text-ink-300">No active timers.</p>
            <p className="text-xs text-ink-400">
              Tap <span className="text-accent-glow">+ New timer</span> or press <KeyCap>Ctrl</KeyCap>{' '}
              <KeyCap>K</KeyCap>.
            </p>
          </div>
        ) : (
          <div className="timer-grid">
            {timers.map((timer) => (
              <TimerCard key={timer.id} timer={timer} />
            ))}
          </div>
        )}
      </div>
    </section>
  );
}
