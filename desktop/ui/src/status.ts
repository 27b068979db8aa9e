import { isRecord } from './record';

// The status record that `vpn_status` and the actions resolve with.
export interface VpnStatus {
  state: string;
  since?: string | null;
  uptime_sec: number;
  error?: string | null;
  daemon_reachable: boolean;
  location?: string | null;
  protocol?: string | null;
  kill_switch?: string | null;
  health?: string | null;
  daemon_denied?: boolean | null; // this user may not use the daemon
  probe_failed?: boolean | null; // running, but no server proved the tunnel
}

// A kill switch in this mode closes the network once the tunnel is gone.
export function killSwitchHolds(mode: string | null | undefined): boolean {
  return mode === 'armed' || mode === 'blocking';
}

export const DEFAULT_STATUS: VpnStatus = { state: 'stopped', uptime_sec: 0, daemon_reachable: true };

const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

// A reply that is not a record is no status (null); a field of the wrong type reads as
// the default status's value, or as absent.
export function readStatus(raw: unknown): VpnStatus | null {
  if (!isRecord(raw)) return null;
  const uptime = raw.uptime_sec;
  return {
    state: typeof raw.state === 'string' ? raw.state : DEFAULT_STATUS.state,
    since: textOrNull(raw.since),
    uptime_sec: typeof uptime === 'number' && Number.isFinite(uptime) && uptime > 0 ? uptime : 0,
    error: textOrNull(raw.error),
    daemon_reachable: raw.daemon_reachable !== false,
    location: textOrNull(raw.location),
    protocol: textOrNull(raw.protocol),
    kill_switch: textOrNull(raw.kill_switch),
    health: textOrNull(raw.health),
    daemon_denied: raw.daemon_denied === true,
    probe_failed: raw.probe_failed === true,
  };
}

// A failed action is shown as a connection error, but never over a tunnel that is up
// or coming up: the daemon's word wins there.
export function effectiveStatus(status: VpnStatus, actionError: string | null): VpnStatus {
  if (actionError === null || status.state === 'running' || status.state === 'starting') return status;
  return { ...status, state: 'error', error: actionError };
}

// While the page's own connect waits for its answer, the daemon may report a candidate on
// trial as running: until the answer names the winner the page shows it connecting.
export function connectingStatus(status: VpnStatus): VpnStatus {
  return { ...status, state: 'starting', error: null, health: null, probe_failed: false, kill_switch: null };
}
