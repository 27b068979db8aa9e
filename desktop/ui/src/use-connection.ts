import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import type { Action } from './display';
import { failureText } from './errors';
import type { Platform } from './platform';
import { DEFAULT_STATUS, connectingStatus, effectiveStatus, readStatus, type VpnStatus } from './status';
import { useDaemonDown } from './use-daemon-down';
import { useSlowStart } from './use-slow-start';

const POLL_MS = 1500;
// A daemon that turns this user away logs every attempt; only a new login or a
// change of the group fixes that, so asking now and then is enough.
const DENIED_POLL_MS = 30000;

const ignore = () => undefined;

export interface ConnectionState {
  shown: VpnStatus; // the effective status
  lastKillSwitch: string | null; // the kill switch in the last status from a reachable daemon
  busy: boolean;
  restoring: boolean;
  downSeconds: number;
  slowStart: boolean;
  run: (action: Action) => void;
}

// The daemon's status, polled for the page's life, with the overlays of the actions.
export function useConnection(bridge: Bridge, platform: Platform): ConnectionState {
  const [status, setStatus] = useState<VpnStatus>(DEFAULT_STATUS);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [lastKillSwitch, setLastKillSwitch] = useState<string | null>(null);
  const inFlight = useRef(false);

  // Only records are stored: a malformed answer must not take the page down.
  const store = useCallback((raw: unknown) => {
    const next = readStatus(raw);
    if (!next) return;
    setStatus(next);
    // Once the daemon is gone, this tells whether its kill switch still closes the network.
    if (next.daemon_reachable !== false) setLastKillSwitch(next.kill_switch ?? null);
  }, []);

  const denied = status.daemon_denied === true;
  const started = useRef(false);
  useEffect(() => {
    // The first status at start; later ones only from the timer, also when its pace changes.
    if (!started.current) {
      started.current = true;
      bridge.status().then(store, ignore);
    }
    const poll = setInterval(() => bridge.status().then(store, ignore), denied ? DENIED_POLL_MS : POLL_MS);
    return () => clearInterval(poll);
  }, [bridge, store, denied]);

  const shown = connecting ? connectingStatus(status) : effectiveStatus(status, actionError);
  const restartService = useMemo(
    () => (platform === 'windows' ? () => void bridge.serviceStart().catch(ignore) : null),
    [bridge, platform],
  );
  const downSeconds = useDaemonDown(shown.daemon_reachable !== false, restartService);
  const slowStart = useSlowStart(busy, shown.state);

  const act = async (call: () => Promise<unknown>, onFailure: () => void, mark: (on: boolean) => void) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    mark(true);
    setActionError(null);
    try {
      store(await call());
    } catch (reason) {
      setActionError(failureText(reason));
      onFailure();
    } finally {
      inFlight.current = false;
      setBusy(false);
      mark(false);
    }
  };

  const actions: Record<Action, () => void> = {
    toggle: () =>
      void act(
        () => (shown.state === 'running' ? bridge.disconnect() : bridge.connect()),
        // The next poll brings the daemon's real state back; a failed action never lifts
        // a block, so that stays shown meanwhile.
        () => setStatus((old) => ({ ...DEFAULT_STATUS, kill_switch: old.kill_switch ?? null })),
        shown.state === 'running' ? ignore : setConnecting,
      ),
    unblock: () => void act(() => bridge.unblock(), ignore, setRestoring),
    retry: () => {
      bridge.serviceStart().catch(ignore);
      bridge.status().then(store, ignore);
    },
  };

  return { shown, lastKillSwitch, busy, restoring, downSeconds, slowStart, run: (action) => actions[action]() };
}
