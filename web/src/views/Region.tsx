import type { ReactNode } from 'react';
import { ErrorBoundary } from './ErrorBoundary';

declare global {
  interface Window {
    // Scopes whose regions fail while rendering. Set only by the browser tests, before the page's
    // scripts run, to show that one failing region leaves the others working.
    __orvixRenderFault?: string[];
  }
}

function RenderFault({ scope }: { scope: string }) {
  if (window.__orvixRenderFault?.includes(scope)) throw new Error(`render fault: ${scope}`);
  return null;
}

// One named region of a window: its own element (which stays when the region fails) and an error
// boundary around what it shows.
export function Region({
  scope,
  className,
  children,
}: {
  scope: string;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <div data-region={scope} className={className}>
      <ErrorBoundary scope={scope}>
        <RenderFault scope={scope} />
        {children}
      </ErrorBoundary>
    </div>
  );
}
