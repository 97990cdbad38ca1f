// The animation library for views of the window's first drawing, loaded once that drawing has been
// painted: until then (a moment after the window opens) its parts are drawn without animation.
import { useEffect, useSyncExternalStore, type ComponentProps, type ReactNode } from 'react';
import { afterNextPaint } from './paint';

type Motion = typeof import('./motionParts');

let loaded: Motion | null = null;
let loading: Promise<Motion> | null = null;
const listeners = new Set<() => void>();

export function loadMotion(): Promise<Motion> {
  loading ??= import('./motionParts').then((module) => {
    loaded = module;
    for (const listener of [...listeners]) listener();
    return module;
  });
  return loading;
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

// The library once it is here; the first caller has it loaded after the next paint.
function useMotion(): Motion | null {
  const module = useSyncExternalStore(subscribe, () => loaded);
  useEffect(() => {
    if (loaded || loading) return;
    return afterNextPaint(() => {
      loadMotion().catch((error: unknown) => console.warn('[motion] load failed:', error));
    });
  }, []);
  return module;
}

// AnimatePresence; before the library is here, its children as they are.
export function AnimatePresence({ initial, children }: { initial?: boolean; children?: ReactNode }) {
  const module = useMotion();
  if (!module) return <>{children}</>;
  return <module.AnimatePresence initial={initial}>{children}</module.AnimatePresence>;
}

type DivProps = ComponentProps<Motion['motion']['div']>;

// motion.div; before the library is here, a plain div as it is once its animation has ended.
function MotionDiv({ initial, animate, exit, transition, children, className }: DivProps) {
  const module = useMotion();
  if (!module) return <div className={className}>{children as ReactNode}</div>;
  return (
    <module.motion.div initial={initial} animate={animate} exit={exit} transition={transition} className={className}>
      {children}
    </module.motion.div>
  );
}

export const motion = { div: MotionDiv };
