import type { Location } from './location';
import { createPreviewBridge } from './preview-bridge';
import type { Settings } from './settings';
import type { VpnStatus } from './status';

// Everything the page asks of the application goes through one of these methods.
export interface Bridge {
  locations(): Promise<Location[]>;
  status(): Promise<VpnStatus>;
  serviceStart(): Promise<boolean>;
  connect(): Promise<VpnStatus>;
  disconnect(): Promise<VpnStatus>;
  unblock(): Promise<VpnStatus>;
  ping(host: string, port: number): Promise<number | null>;
  getSettings(): Promise<Settings>;
  setSettings(settings: Settings): Promise<Settings>;
  resetDevice(): Promise<void>;
}

// The application shell injects this object before the page's scripts run: one promise
// per call, settled with the command's JSON result or rejected with its error string.
export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __CORVANE__?: ShellBridge;
  }
}

export function createShellBridge(shell: ShellBridge): Bridge {
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    shell.invoke(command, args) as Promise<T>;
  return {
    locations: () => call('get_locations'),
    status: () => call('vpn_status'),
    serviceStart: () => call('service_start'),
    connect: () => call('vpn_connect'),
    disconnect: () => call('vpn_disconnect'),
    unblock: () => call('vpn_unblock'),
    ping: (host, port) => call('tcp_ping', { host, port }),
    getSettings: () => call('get_settings'),
    setSettings: (settings) => call('set_settings', { settings }),
    resetDevice: () => call('reset_device'),
  };
}

// Outside the application (a plain browser) the page acts on the preview bridge.
export function chooseBridge(win: Window): Bridge {
  const shell = win.__CORVANE__;
  if (shell && typeof shell.invoke === 'function') return createShellBridge(shell);
  return createPreviewBridge(new URLSearchParams(win.location.search).get('mock'));
}
