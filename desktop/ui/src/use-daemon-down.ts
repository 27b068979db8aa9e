import { useEffect, useState } from 'preact/hooks';

const TICK_MS = 1000;
const SERVICE_START_EVERY_MS = 3000;

// While the daemon cannot be reached: whole seconds since it was first seen down, and on
// Windows a service start at once and every few seconds. Both stop when it is back.
export function useDaemonDown(reachable: boolean, restartService: (() => void) | null): number {
  const [downSeconds, setDownSeconds] = useState(0);

  useEffect(() => {
    if (reachable) return undefined;
    const since = Date.now();
    const tick = setInterval(() => setDownSeconds(Math.floor((Date.now() - since) / 1000)), TICK_MS);
    let restart: ReturnType<typeof setInterval> | undefined;
    if (restartService) {
      restartService();
      restart = setInterval(restartService, SERVICE_START_EVERY_MS);
    }
    return () => {
      clearInterval(tick);
      if (restart) clearInterval(restart);
      setDownSeconds(0);
    };
    // The restart callback is stable for the page's life.
  }, [reachable]);

  return downSeconds;
}
