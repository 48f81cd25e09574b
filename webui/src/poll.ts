import { useEffect, useRef } from 'preact/hooks';

/**
 * Calls `fn` at once and then `ms` after each call has ended (so a slow agent
 * is never asked twice at a time). While the tab is hidden nothing is asked;
 * the next call follows as soon as it is shown again. Errors are the caller's
 * to handle inside `fn`; a rejected promise only ends that round.
 */
export function usePoll(fn: () => Promise<unknown>, ms: number, enabled = true, key: unknown = null): void {
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    if (!enabled) return undefined;
    let stopped = false;
    let paused = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      timer = undefined;
      if (stopped) return;
      if (document.hidden) {
        paused = true;
        return;
      }
      try {
        await fnRef.current();
      } catch {
        // ignored: fn reports what it wants reported
      }
      if (!stopped) timer = setTimeout(tick, ms);
    };
    const onVisible = () => {
      if (!document.hidden && paused && !stopped) {
        paused = false;
        void tick();
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    void tick();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [ms, enabled, key]);
}
