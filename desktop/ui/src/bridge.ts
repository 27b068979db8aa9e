import { createPreviewBridge } from './preview-bridge';
import type { Settings } from './settings';

// Everything the page asks of the application goes through one of these methods. The
// answers come from the backend and the daemon through the application and are read
// field by field (`readLocations`, `readStatus`, `readSettings`): any JSON may arrive.
export interface Bridge {
  locations(): Promise<unknown>;
  status(): Promise<unknown>;
  serviceStart(): Promise<unknown>;
  connect(): Promise<unknown>;
  disconnect(): Promise<unknown>;
  unblock(): Promise<unknown>;
  ping(host: string, port: number): Promise<unknown>;
  getSettings(): Promise<unknown>;
  setSettings(settings: Settings): Promise<unknown>;
  resetDevice(): Promise<unknown>;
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
  const call = (command: string, args: Record<string, unknown> = {}) => shell.invoke(command, args);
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
