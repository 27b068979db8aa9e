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

// A failed action is shown as a connection error, but never over a tunnel that is up
// or coming up: the daemon's word wins there.
export function effectiveStatus(status: VpnStatus, actionError: string | null): VpnStatus {
  if (actionError === null || status.state === 'running' || status.state === 'starting') return status;
  return { ...status, state: 'error', error: actionError };
}
