import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { aiApi, type AiExchange, type AiHealth } from '../../api';
import { useOverlayLayer } from '../../lib/overlayStack';
import { failureText } from '../../lib/sendFailure';
import { usePaletteStore } from '../../store/overlays';
import { relativeTime } from './relativeTime';
import { Glyph } from '../../lib/icons';

export const HISTORY_LIMIT = 30;
export const ASK_Z = 55;

// Where the offline notice sends the user for the model server (shown as text, not a link).
export const MODEL_SERVER_SITE = 'ollama.com';

function KeyCap({ children }: { children: string }) {
  return (
    <kbd className="rounded border border-ink-600 bg-ink-800 px-1 py-px font-mono text-[10px] text-ink-300">
      {children}
    </kbd>
  );
}

// The assistant's dialog. It stays mounted for the page's life, so that an answer keeps
// streaming into it while it is closed; the dialog shows while the palette store's `askPrompt`
// is not null.
export function AskOrvix() {
  const askPrompt = usePaletteStore((s) => s.askPrompt);
  const closeAsk = usePaletteStore((s) => s.closeAsk);
  const open = askPrompt !== null;

  const [prompt, setPrompt] = useState('');
  const [answer, setAnswer] = useState('');
  const [streaming, setStreaming] = useState(false);
  const [health, setHealth] = useState<AiHealth | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showHistory, setShowHistory] = useState(false);
  const [history, setHistory] = useState<AiExchange[]>([]);
  const [historyLoading, setHistoryLoading] = useState(false);

  // Read by handlers that run between renders (the opening, key presses, the stream's end).
  const streamingRef = useRef(false);
  const abortRef = useRef<AbortController | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);
  const fieldRef = useRef<HTMLTextAreaElement | null>(null);
  const answerRef = useRef<HTMLDivElement | null>(null);
  const wasOpen = useRef(false);
  // Health checks may answer out of order: only the reply to the latest one is shown.
  const healthAsked = useRef(0);

  const focusField = () => {
    requestAnimationFrame(() => fieldRef.current?.focus());
  };

  const loadHistory = useCallback(() => {
    setHistoryLoading(true);
    aiApi
      .history(HISTORY_LIMIT)
      .then(
        (list) => setHistory(list),
        () => setHistory([]),
      )
      .finally(() => setHistoryLoading(false));
  }, []);

  const send = useCallback(async (text: string) => {
    const question = text.trim();
    if (!question || streamingRef.current) return;
    const controller = new AbortController();
    abortRef.current = controller;
    streamingRef.current = true;
    setAnswer('');
    setError(null);
    setStreaming(true);
    setShowHistory(false);
    try {
      const whole = await aiApi.ask(question, {
        includeContext: true,
        signal: controller.signal,
        onChunk: (delta) => setAnswer((shown) => shown + delta),
      });
      // The returned text is the whole answer, also when a piece went missing on the way;
      // after Stop, what was shown stays.
      if (!controller.signal.aborted) setAnswer(whole);
    } catch (e) {
      setError(failureText(e));
    } finally {
      streamingRef.current = false;
      abortRef.current = null;
      setStreaming(false);
    }
  }, []);

  const stop = () => abortRef.current?.abort();

  // Each opening: a running stream keeps its question and its answer so far; otherwise the
  // pane starts on the prompt it was opened with, sent at once unless it is blank or the
  // history was asked for.
  useEffect(() => {
    const opening = open && !wasOpen.current;
    wasOpen.current = open;
    if (!opening || askPrompt === null) return;
    const { askShowHistory } = usePaletteStore.getState();
    setShowHistory(askShowHistory);
    if (!streamingRef.current) {
      setPrompt(askPrompt);
      setAnswer('');
      setError(null);
    }
    focusField();
    if (askShowHistory) loadHistory();
    else if (askPrompt.trim() !== '') void send(askPrompt);
    const ticket = ++healthAsked.current;
    aiApi.health().then(
      (reply) => {
        if (ticket === healthAsked.current) setHealth(reply);
      },
      () => {
        if (ticket === healthAsked.current) setHealth(null);
      },
    );
  }, [open, askPrompt, loadHistory, send]);

  // The answer area follows the answer to its end.
  useEffect(() => {
    const area = answerRef.current;
    if (area) area.scrollTop = area.scrollHeight;
  }, [answer]);

  // Modal: the focus stays in the pane while it is on top and goes back where it was when it closes.
  useOverlayLayer(open, () => (streamingRef.current ? stop() : closeAsk()), ASK_Z, undefined, {
    panel: panelRef,
    initial: fieldRef,
  });

  if (!open) return null;

  const offline = health !== null && !health.available;
  const canChooseModel = health !== null && health.available && health.installed_models.length > 0;
  const models = canChooseModel
    ? [
        ...(health.installed_models.includes(health.model) ? [] : [health.model]),
        ...health.installed_models,
      ]
    : [];

  const toggleHistory = () => {
    if (showHistory) {
      setShowHistory(false);
    } else {
      setShowHistory(true);
      loadHistory();
    }
  };

  const choose = (exchange: AiExchange) => {
    if (streamingRef.current) return;
    setPrompt(exchange.prompt);
    setAnswer(exchange.response);
    setShowHistory(false);
    setError(null);
    focusField();
  };

  const changeModel = (model: string) => {
    if (!health || model.trim() === '' || model === health.model) return;
    aiApi.setModel(model).then(
      (settings) => setHealth((h) => (h ? { ...h, model: settings.model } : h)),
      (e: unknown) => setError(failureText(e)),
    );
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void send(prompt);
    }
  };

  return (
    <div
      className="fixed inset-0 z-[55] flex animate-[fade-in_0.12s_ease-out] items-start justify-center bg-ink-950/60 pt-[10vh] backdrop-blur-sm"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeAsk();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label="Ask Orvix"
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="glass flex w-[720px] max-w-[94vw] animate-sheet-in flex-col rounded-2xl shadow-2xl outline-none"
      >
        <header className="hairline flex items-center gap-2 border-x-0 border-t-0 px-4 py-3">
          <span className="text-accent-glow">
            <Glyph glyph="✦" />
          </span>
          <h2 className="text-sm font-semibold text-ink-100">Ask Orvix</h2>
          {canChooseModel ? (
            <select
              title="Active local model"
              aria-label="Active local model"
              value={health.model}
              disabled={streaming}
              onChange={(e) => changeModel(e.target.value)}
              className="hairline max-w-[14rem] rounded-md bg-ink-900/60 px-1.5 py-0.5 text-xs text-ink-200 disabled:opacity-50"
            >
              {models.map((model) => (
                <option key={model} value={model}>
                  {model}
                </option>
              ))}
            </select>
          ) : (
            <span className="text-xs text-ink-400">
              {health === null ? '· checking…' : health.available ? `· ${health.model}` : '· offline'}
            </span>
          )}
          <button
            type="button"
            title="Recent exchanges"
            aria-pressed={showHistory}
            onClick={toggleHistory}
            className={
              showHistory
                ? 'rounded-md border border-accent/40 bg-accent/15 px-2 py-0.5 text-xs text-accent-glow'
                : 'hairline rounded-md px-2 py-0.5 text-xs text-ink-300 hover:bg-ink-800 hover:text-ink-100'
            }
          >
            History
          </button>
          <span className="ml-auto flex items-center gap-1 text-[11px] text-ink-400">
            <KeyCap>⌃↵</KeyCap>
            <span> send · </span>
            <KeyCap>Esc</KeyCap>
            <span>{streaming ? ' stop' : ' close'}</span>
          </span>
        </header>

        <div className="flex flex-col gap-3 px-4 py-3">
          {offline && (
            <div role="status" className="rounded-xl border border-amber-500/30 bg-amber-500/10 px-3 py-2.5 text-xs text-ink-200">
              <p className="font-semibold text-amber-500">Ollama isn't reachable.</p>
              {health.error && <p className="mt-0.5 break-words text-ink-300">{health.error}</p>}
              <p className="mt-1.5">
                Install from <span className="text-accent-glow">{MODEL_SERVER_SITE}</span>, then run:
              </p>
              <pre className="mt-1.5 overflow-x-auto rounded-lg bg-ink-950/60 px-2.5 py-1.5 font-mono text-[11px] text-ink-200">
                {`ollama serve   # starts the sidecar\nollama pull ${health.model}`}
              </pre>
            </div>
          )}

          <textarea
            ref={fieldRef}
            rows={3}
            value={prompt}
            disabled={streaming}
            aria-label="Question"
            placeholder="Plan my next 25 minutes · Summarize what I did today · …"
            onChange={(e) => setPrompt(e.target.value)}
            className="hairline w-full rounded-xl bg-ink-900/60 px-3 py-2 text-sm text-ink-100 placeholder:text-ink-500 focus:border-accent/50 focus:outline-none disabled:opacity-60"
          />
          <div className="flex items-center gap-2">
            <button
              type="button"
              onClick={() => void send(prompt)}
              disabled={prompt.trim() === '' || streaming || offline}
              className="rounded-lg bg-accent px-3 py-1.5 text-xs font-semibold text-ink-950 hover:bg-accent-glow disabled:cursor-not-allowed disabled:opacity-40"
            >
              {streaming ? 'Streaming…' : 'Send'}
            </button>
            {streaming && (
              <button
                type="button"
                onClick={stop}
                className="rounded-lg border border-rose-400/40 bg-rose-500/10 px-3 py-1.5 text-xs font-semibold text-rose-500 hover:bg-rose-500/20"
              >
                Stop
              </button>
            )}
            <span className="ml-auto text-[11px] text-ink-500">context: workspace + recent events + tasks</span>
          </div>
        </div>

        <div
          ref={answerRef}
          className="hairline max-h-[40vh] min-h-[5rem] overflow-y-auto border-x-0 border-b-0 px-4 py-3"
        >
          {showHistory ? (
            historyLoading ? (
              <p className="text-xs text-ink-400">Loading…</p>
            ) : history.length === 0 ? (
              <p className="text-xs text-ink-400">
                No saved exchanges yet. Anything you ask Orvix will appear here.
              </p>
            ) : (
              <ul className="flex flex-col gap-1.5">
                {history.map((exchange) => (
                  <li key={exchange.id}>
                    {/* While an answer streams the exchanges wait for it: greyed, with a waiting pointer. */}
                    <button
                      type="button"
                      onClick={() => choose(exchange)}
                      disabled={streaming}
                      className="hairline block w-full rounded-lg px-3 py-2 text-left enabled:hover:border-accent/40 enabled:hover:bg-ink-800/60 disabled:cursor-wait disabled:opacity-50"
                    >
                      <span className="flex items-center gap-2 text-[10px] uppercase tracking-wide text-ink-500">
                        <span>{relativeTime(exchange.ts_ms)}</span>
                        <span>{exchange.model}</span>
                      </span>
                      <span className="mt-0.5 block truncate text-xs font-medium text-ink-100">{exchange.prompt}</span>
                      <span className="block truncate text-xs text-ink-400">{exchange.response}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )
          ) : (
            <>
              {(answer !== '' || streaming) && (
                <p className="whitespace-pre-wrap break-words text-sm leading-relaxed text-ink-100" data-testid="ask-answer">
                  {answer}
                  {streaming && (
                    <span aria-hidden="true" className="ml-0.5 inline-block h-4 w-2 translate-y-0.5 animate-pulse bg-accent-glow" />
                  )}
                </p>
              )}
              {answer === '' && !streaming && error === null && (
                <p className="text-xs text-ink-400">
                  Replies stream here. Nothing leaves your machine — answers are produced by the local Ollama sidecar.
                </p>
              )}
              {error !== null && (
                <p className="mt-2 break-words text-xs text-rose-500">
                  Error: {error}
                </p>
              )}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
