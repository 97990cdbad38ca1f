import type { Access } from '../../host';
import { useConnectionStore } from '../../store/connection';

// What each window says when it cannot reach the program. Only the browser host can lose it.
export const CONNECTION_TEXTS: Record<Exclude<Access, 'open'>, { title: string; body: string }> = {
  waiting: {
    title: 'Orvix is not answering',
    body: 'This window reconnects by itself once Orvix is back. Until then nothing you change here is saved.',
  },
  restarted: {
    title: 'Orvix was restarted',
    body: 'This window belongs to its last run and is no longer let in. Open the address Orvix printed when it started again (it ends in “?token=…”). Nothing you change here is saved.',
  },
  'no-token': {
    title: 'This page has no access to Orvix',
    body: 'It was opened without the address Orvix prints when it starts. Open that address (it ends in “?token=…”).',
  },
};

const ADDRESS_END = '“?token=…”';

// The end of the address is kept on one line.
function unbroken(text: string) {
  const at = text.indexOf(ADDRESS_END);
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <span className="whitespace-nowrap">{ADDRESS_END}</span>
      {text.slice(at + ADDRESS_END.length)}
    </>
  );
}

// A card at the foot of the window, over whatever is there, while the program is out of reach;
// the rest of the window stays as it was, with what was typed in it.
export function ConnectionNotice() {
  const access = useConnectionStore((s) => s.access);
  if (access === 'open') return null;
  const { title, body } = CONNECTION_TEXTS[access];
  const waiting = access === 'waiting';
  return (
    <div
      role={waiting ? 'status' : 'alert'}
      className={`fixed inset-x-2 bottom-2 z-[90] mx-auto max-w-md rounded-xl border px-3.5 py-2.5 text-[12px] leading-snug shadow-lg ${
        waiting ? 'border-ink-600 bg-ink-900 text-ink-200' : 'border-danger/60 bg-ink-900 text-ink-100'
      }`}
    >
      <p className={`font-semibold ${waiting ? 'text-ink-100' : 'text-danger'}`}>{title}</p>
      <p className="mt-0.5">{unbroken(body)}</p>
    </div>
  );
}
