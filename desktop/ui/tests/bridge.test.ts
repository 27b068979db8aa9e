import { describe, expect, it, vi } from 'vitest';
import { chooseBridge, createShellBridge, type Bridge } from '../src/bridge';
import { DEFAULT_SETTINGS } from '../src/settings';

describe('shell bridge', () => {
  it.each<[string, (b: Bridge) => Promise<unknown>, string, Record<string, unknown>]>([
    ['locations', (b) => b.locations(), 'get_locations', {}],
    ['status', (b) => b.status(), 'vpn_status', {}],
    ['serviceStart', (b) => b.serviceStart(), 'service_start', {}],
    ['connect', (b) => b.connect(), 'vpn_connect', {}],
    ['disconnect', (b) => b.disconnect(), 'vpn_disconnect', {}],
    ['unblock', (b) => b.unblock(), 'vpn_unblock', {}],
    ['ping', (b) => b.ping('fi.example', 443), 'tcp_ping', { host: 'fi.example', port: 443 }],
    ['getSettings', (b) => b.getSettings(), 'get_settings', {}],
    ['setSettings', (b) => b.setSettings(DEFAULT_SETTINGS), 'set_settings', { settings: DEFAULT_SETTINGS }],
    ['resetDevice', (b) => b.resetDevice(), 'reset_device', {}],
  ])('%s calls %s', async (_method, call, command, args) => {
    const invoke = vi.fn(async () => 'result');
    expect(await call(createShellBridge({ invoke }))).toBe('result');
    expect(invoke.mock.calls).toEqual([[command, args]]);
  });

  it('passes a rejection through unchanged', async () => {
    const bridge = createShellBridge({ invoke: () => Promise.reject('code:blocked') });
    await expect(bridge.connect()).rejects.toBe('code:blocked');
  });
});

describe('bridge choice', () => {
  const fakeWindow = (fields: object) => ({ location: { search: '?mock=blocking' }, ...fields }) as unknown as Window;

  it('takes the shell bridge when the shell injected one', async () => {
    const invoke = vi.fn(async () => ({ state: 'running' }));
    const bridge = chooseBridge(fakeWindow({ __CORVANE__: { invoke } }));
    expect(await bridge.status()).toEqual({ state: 'running' });
    expect(invoke).toHaveBeenCalledWith('vpn_status', {});
  });

  it('falls back to the preview bridge in the mode the address names', async () => {
    const bridge = chooseBridge(fakeWindow({}));
    expect(await bridge.status()).toMatchObject({ kill_switch: 'blocking' });
    await expect(bridge.connect()).rejects.toBe('code:blocked');
  });
});
