import { useEffect, useState } from 'preact/hooks';

const SLOW_AFTER_MS = 3000;

// True once an action has been in flight this long without the tunnel running; the count
// starts over whenever the shown state changes meanwhile.
export function useSlowStart(busy: boolean, state: string): boolean {
  const [slow, setSlow] = useState(false);

  useEffect(() => {
    if (!busy || state === 'running') return undefined;
    const timer = setTimeout(() => setSlow(true), SLOW_AFTER_MS);
    return () => {
      clearTimeout(timer);
      setSlow(false);
    };
  }, [busy, state]);

  return slow;
}
