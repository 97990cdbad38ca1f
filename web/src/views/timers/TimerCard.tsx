import { memo } from 'react';
import { logRejection, type Timer } from '../../api';
import { formatDuration } from '../../lib/format';
import { deleteTimer, primaryAction, primaryLabel, resetTimer } from './actions';
import {
  RING_RADIUS,
  RING_SIZE,
  RING_STROKE,
  ringDashArray,
  ringProgress,
} from './ring';

const logFailure = logRejection('[TimerStage]');

function statusClass(status: Timer['status']): string {
  switch (status) {
    case 'running':
      return 'text-rest';
    case 'paused':
      return 'text-focus';
    case 'completed':
      return 'text-accent-glow';
    default:
      return 'text-ink-400';
  }
}

export function ProgressRing({
  remainingMs,
  durationMs,
  color,
}: {
  remainingMs: number;
  durationMs: number;
  color: string;
}) {
  const centre = RING_SIZE / 2;
  const progress = ringProgress(remainingMs, durationMs);
  return (
    <svg
      width={RING_SIZE}
      height={RING_SIZE}
      // Drawn smaller in a card narrower than the ring.
      className="h-auto max-w-full"
      viewBox={`0 0 ${RING_SIZE} ${RING_SIZE}`}
      role="img"
      aria-label={`${Math.round(progress * 100)}% done`}
    >
      <circle
        cx={centre}
        cy={centre}
        r={RING_RADIUS}
        fill="none"
        stroke="rgba(255,255,255,0.06)"
        strokeWidth={RING_STROKE}
        className="[[data-theme=light]_&]:stroke-ink-700"
      />
      <circle
        data-ring="progress"
        cx={centre}
        cy={centre}
        r={RING_RADIUS}
        fill="none"
        stroke={color}
        strokeWidth={RING_STROKE}
        strokeLinecap="round"
        strokeDasharray={ringDashArray(progress)}
        // A round cap would draw a dot for an arc of no length.
        strokeOpacity={progress > 0 ? 1 : 0}
        transform={`rotate(-90 ${centre} ${centre})`}
        style={{ transition: 'stroke-dasharray 250ms linear' }}
      />
      <text
        x="50%"
        y="50%"
        textAnchor="middle"
        dominantBaseline="central"
        fontSize={26}
        fontWeight={600}
        fill="#e3e6ec"
        className="tnum [[data-theme=light]_&]:fill-ink-100"
      >
        {formatDuration(remainingMs)}
      </text>
    </svg>
  );
}

function TimerCardView({ timer }: { timer: Timer }) {
  return (
    <article
      aria-label={timer.name}
      className="glass glass-on-ground flex flex-col items-center gap-3 rounded-2xl p-4"
      style={{ borderTop: `2px solid ${timer.color}` }}
    >
      {/* The status goes under the name when the card is too narrow for both. */}
      <div className="flex w-full flex-wrap items-center justify-between gap-x-2">
        <h3 className="min-w-0 max-w-full truncate text-sm font-medium text-ink-100" title={timer.name}>
          {timer.name}
        </h3>
        <span
          className={`shrink-0 text-[10px] font-semibold uppercase tracking-[0.14em] ${statusClass(timer.status)}`}
        >
          {timer.status}
        </span>
      </div>
      <ProgressRing remainingMs={timer.remaining_ms} durationMs={timer.duration_ms} color={timer.color} />
      <div className="flex w-full flex-wrap items-center justify-center gap-2">
        <button
          type="button"
          className="min-w-[min(5.5rem,100%)] rounded-lg bg-accent px-3 py-1.5 text-sm font-medium text-ink-950 shadow-glow transition hover:bg-accent-glow"
          onClick={() => primaryAction(timer).catch(logFailure)}
        >
          {primaryLabel(timer.status)}
        </button>
        <button
          type="button"
          className="hairline rounded-lg px-3 py-1.5 text-sm text-ink-200 transition hover:bg-ink-800 hover:text-ink-100"
          onClick={() => resetTimer(timer.id).catch(logFailure)}
        >
          Reset
        </button>
        <button
          type="button"
          title="Delete"
          aria-label="Delete"
          className="hairline rounded-lg px-2.5 py-1.5 text-sm text-ink-300 transition hover:border-danger/40 hover:text-danger"
          onClick={() => deleteTimer(timer.id).catch(logFailure)}
        >
          ×
        </button>
      </div>
    </article>
  );
}

export const TimerCard = memo(TimerCardView);
