// The program's own confirmation and message dialogs, in place of the web view's (whose frame and
// title belong to the engine, not to Orvix). Each call shows one modal card above every other
// overlay of the window and answers through its promise:
//
//   if (!(await confirmDialog('Delete "Plan"? This cannot be undone.', { confirmLabel: 'Delete', danger: true }))) return;
//
// The message's first paragraph (paragraphs are separated by a blank line) is the card's heading
// and accessible name, the rest its description. The confirming button has the focus: Enter
// presses the focused button (a held Enter's repeats do not) and Escape cancels, as the topmost
// layer of the overlay stack, which keeps Tab inside the card and gives the focus back where it
// was once the dialog is answered; keys meant for the window below do not reach it. A dialog
// mounts itself (it needs no host in the tree), so any window can ask.
import { useId, useRef, type MouseEvent } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { useOverlayLayer } from './overlayStack';

// Above every other overlay (the command palette is 60).
export const DIALOG_Z = 70;

export interface ConfirmOptions {
  // The confirming button's label ("OK" when not given) and the cancelling one's ("Cancel").
  confirmLabel?: string;
  cancelLabel?: string;
  // Draws the confirming button in the danger colour, for an answer that destroys something.
  danger?: boolean;
}

// The answer of a question whose yes deletes something.
export const deleteChoice: ConfirmOptions = { confirmLabel: 'Delete', danger: true };

export interface AlertOptions {
  okLabel?: string;
}

// The paragraphs of a message: split at blank lines, single line breaks kept inside a paragraph.
export function messageParagraphs(message: string): string[] {
  const paragraphs = message.split(/\n[ \t]*\n/).filter((p) => p.trim() !== '');
  return paragraphs.length > 0 ? paragraphs : [message];
}

interface CardProps {
  message: string;
  buttons: { label: string; value: boolean; primary: boolean; danger: boolean }[];
  onAnswer: (value: boolean) => void;
}

const buttonBase =
  'h-8 rounded-lg px-3.5 text-xs font-medium transition-colors focus-visible:outline focus-visible:outline-2 focus-visible:outline-offset-2';
const neutralButton = `${buttonBase} border border-ink-600 bg-ink-800 text-ink-200 hover:border-ink-500 hover:text-ink-100`;
const primaryButton = `${buttonBase} border border-accent/60 bg-accent/25 text-accent-glow hover:bg-accent/35`;
const dangerButton = `${buttonBase} border border-danger/60 bg-danger/20 text-danger hover:bg-danger/30`;

function DialogCard({ message, buttons, onAnswer }: CardProps) {
  const headingId = useId();
  const bodyId = useId();
  const card = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  const [heading, ...body] = messageParagraphs(message);
  const cancel = buttons.find((b) => !b.value) ?? buttons[0];
  const confirm = buttons.find((b) => b.primary) ?? buttons[buttons.length - 1];

  const onKey = (e: KeyboardEvent) => {
    // A modal card: the window below sees none of the keys while it is open.
    e.stopImmediatePropagation();
    if (e.key !== 'Enter') return;
    e.preventDefault();
    // Only a fresh press answers: the press that opened the card (on the button that asks) may
    // still be held down, and its repeats would otherwise confirm at once.
    if (e.repeat) return;
    const own = [...(card.current?.querySelectorAll('button') ?? [])];
    const focused = own.indexOf(document.activeElement as HTMLButtonElement);
    if (focused >= 0) own[focused].click();
    else onAnswer(confirm.value);
  };
  useOverlayLayer(true, () => onAnswer(cancel.value), DIALOG_Z, onKey, { panel: card, initial: primary });

  // A press outside the card neither answers nor takes the focus out of it.
  const keepFocus = (e: MouseEvent) => {
    if (!card.current?.contains(e.target as Node)) e.preventDefault();
  };

  return (
    <div
      className="fixed inset-0 z-[70] flex animate-fade-in items-center justify-center bg-ink-950/60 backdrop-blur-sm"
      onMouseDown={keepFocus}
    >
      <div
        ref={card}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={headingId}
        aria-describedby={body.length > 0 ? bodyId : undefined}
        className="glass w-[420px] max-w-[92vw] animate-sheet-in rounded-2xl p-5 text-ink-100 shadow-2xl"
      >
        <p id={headingId} className="whitespace-pre-line text-sm font-semibold leading-snug text-ink-100">
          {heading}
        </p>
        {body.length > 0 && (
          <div id={bodyId} className="mt-2 space-y-2 text-xs leading-relaxed text-ink-300">
            {body.map((paragraph, i) => (
              <p key={i} className="whitespace-pre-line">
                {paragraph}
              </p>
            ))}
          </div>
        )}
        <div className="mt-5 flex justify-end gap-2">
          {buttons.map((b) => (
            <button
              key={b.label}
              ref={b.primary ? primary : undefined}
              type="button"
              onClick={() => onAnswer(b.value)}
              className={b.danger ? dangerButton : b.primary ? primaryButton : neutralButton}
            >
              {b.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

// Shows one card in a root of its own at the end of the page and answers with the value of the
// button chosen; the card is gone and the focus back where it was (its layer gives it back as it
// leaves the stack) by the time the promise settles.
function showCard(message: string, buttons: CardProps['buttons']): Promise<boolean> {
  return new Promise((resolve) => {
    const host = document.createElement('div');
    host.setAttribute('data-dialog', '');
    document.body.appendChild(host);
    const root = createRoot(host);
    let answered = false;
    const onAnswer = (value: boolean) => {
      if (answered) return;
      answered = true;
      // Unmounted after the handler that answered has returned: React does not take a root away
      // in the middle of dispatching its event.
      queueMicrotask(() => {
        root.unmount();
        host.remove();
        resolve(value);
      });
    };
    flushSync(() => root.render(<DialogCard message={message} buttons={buttons} onAnswer={onAnswer} />));
  });
}

// Asks the question; true when the user confirms, false when they cancel (Escape, the cancelling
// button).
export function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const danger = options.danger ?? false;
  return showCard(message, [
    { label: options.cancelLabel ?? 'Cancel', value: false, primary: false, danger: false },
    { label: options.confirmLabel ?? 'OK', value: true, primary: true, danger },
  ]);
}

// Tells the message; settles once the user has dismissed it (its button, Enter or Escape).
export async function alertDialog(message: string, options: AlertOptions = {}): Promise<void> {
  await showCard(message, [{ label: options.okLabel ?? 'OK', value: true, primary: true, danger: false }]);
}
