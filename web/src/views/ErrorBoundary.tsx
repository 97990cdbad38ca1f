import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  scope?: string;
  children?: ReactNode;
}

interface State {
  error: unknown;
  failed: boolean;
}

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'object' && error !== null && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return String(error);
}

// Keeps a render error inside one region: the region shows what went wrong and the rest of the
// window goes on working. Errors of event handlers and asynchronous code are the views' own.
// (React offers this only to class components.)
export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const tag = this.props.scope ? `[ErrorBoundary:${this.props.scope}]` : '[ErrorBoundary]';
    console.error(tag, error, info.componentStack);
  }

  private retry = () => this.setState({ error: null, failed: false });

  render() {
    if (!this.state.failed) return this.props.children;
    const { scope } = this.props;
    return (
      <div role="alert" className="m-3 rounded-xl border border-rose-500/40 bg-rose-500/10 p-4 text-sm text-rose-200">
        <p className="font-semibold text-rose-100">
          {scope ? `Something went wrong in ${scope}.` : 'Something went wrong.'}
        </p>
        <p className="mt-2 break-all font-mono text-xs text-rose-200/90">{messageOf(this.state.error)}</p>
        <div className="mt-3 flex gap-2">
          <button
            type="button"
            onClick={this.retry}
            className="rounded-md border border-rose-400/40 bg-rose-500/20 px-3 py-1 text-xs font-medium text-rose-100 hover:bg-rose-500/30"
          >
            Try again
          </button>
          <button
            type="button"
            onClick={() => window.location.reload()}
            className="rounded-md border border-rose-400/30 px-3 py-1 text-xs font-medium text-rose-200 hover:bg-rose-500/20"
          >
            Reload window
          </button>
        </div>
      </div>
    );
  }
}
