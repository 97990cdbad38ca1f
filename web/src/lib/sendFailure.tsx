import { useCallback, useState } from 'react';

// The text of a failure as the user reads it: the program's own words (its rejections are bare
// strings), or an error's message.
export function failureText(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message !== '' ? message : String(error);
}

// Why the last thing the user sent from a field did not go through. The field keeps what was
// typed; the failure shows under it until the text changes or the next send.
export function useSendFailure() {
  const [failure, setFailure] = useState<string | null>(null);
  const fail = useCallback((error: unknown) => setFailure(failureText(error)), []);
  const clear = useCallback(() => setFailure(null), []);
  return { failure, fail, clear };
}

// `what` names what was not done ("Task not added").
export function SendFailure({ what, failure, className = '' }: { what: string; failure: string | null; className?: string }) {
  if (failure === null) return null;
  return (
    <p role="alert" className={`break-words text-[11px] leading-snug text-danger ${className}`}>
      {`${what}: ${failure}`}
    </p>
  );
}
