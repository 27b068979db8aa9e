import { describe, expect, it } from 'vitest';
import { createPreviewBridge } from '../src/preview-bridge';
import { DEFAULT_SETTINGS } from '../src/settings';

function clock() {
  let now = 1_000_000;
  return { now: () => now, pass: (ms: number) => (now += ms) };
}

describe('preview bridge', () => {
  it.each([
    [null, { state: 'stopped', daemon_reachable: true, kill_switch: null }],
    ['daemondown', { state: 'stopped', daemon_reachable: false, kill_switch: null }],
    ['blocking', { state: 'stopped', daemon_reachable: true, kill_switch: 'blocking' }],
    ['denied', { state: 'stopped', daemon_reachable: false, daemon_denied: true, error: 'unauthorized peer' }],
  ])('starts in mode %j', async (mode, expected) => {
    expect(await createPreviewBridge(mode).status()).toMatchObject({ ...expected, uptime_sec: 0 });
  });

  it.each([
    ['blocking', 'code:blocked'],
    ['api_unreachable', 'code:api_unreachable'],
    ['daemondown', 'code:daemondown'],
  ])('connect in mode %j rejects with %j', async (mode, reason) => {
    await expect(createPreviewBridge(mode).connect()).rejects.toBe(reason);
  });

  it('counts the uptime from the connect and takes the location from the settings', async () => {
    const time = clock();
    const bridge = createPreviewBridge(null, time.now);
    await bridge.setSettings({ ...DEFAULT_SETTINGS, location: 'de' });
    expect(await bridge.connect()).toMatchObject({ state: 'running', uptime_sec: 0, location: 'de', protocol: 'vless' });
    time.pass(61_999);
    expect(await bridge.status()).toMatchObject({ uptime_sec: 61, health: null });
    expect(await bridge.disconnect()).toMatchObject({ state: 'stopped', uptime_sec: 0 });
  });

  it('nonet loses the network after 4 s and holds the uptime there', async () => {
    const time = clock();
    const bridge = createPreviewBridge('nonet', time.now);
    await bridge.connect();
    time.pass(3999);
    expect(await bridge.status()).toMatchObject({ uptime_sec: 3, health: null });
    time.pass(60_000);
    expect(await bridge.status()).toMatchObject({ state: 'running', uptime_sec: 4, health: 'no_network' });
  });

  it('unproved turns proved after 4 s; ksdown loses the daemon then, its kill switch armed before', async () => {
    const time = clock();
    const unproved = createPreviewBridge('unproved', time.now);
    expect(await unproved.connect()).toMatchObject({ state: 'running', probe_failed: true, kill_switch: 'armed' });
    time.pass(4000);
    expect(await unproved.status()).toMatchObject({ state: 'running', probe_failed: false, uptime_sec: 4 });

    const ksdown = createPreviewBridge('ksdown', time.now);
    expect(await ksdown.connect()).toMatchObject({ state: 'running', kill_switch: 'armed', daemon_reachable: true });
    time.pass(4000);
    expect(await ksdown.status()).toMatchObject({ state: 'stopped', daemon_reachable: false, kill_switch: null });
  });

  it('unblock ends a block and an unreachable daemon', async () => {
    for (const mode of ['blocking', 'daemondown']) {
      expect(await createPreviewBridge(mode).unblock()).toMatchObject({
        state: 'stopped', daemon_reachable: true, kill_switch: null,
      });
    }
  });

  it('pings between 18 and 107 ms', async () => {
    const bridge = createPreviewBridge(null);
    const pings = await Promise.all(Array.from({ length: 200 }, () => bridge.ping('x.invalid', 443)));
    expect(Math.min(...(pings as number[]))).toBeGreaterThanOrEqual(18);
    expect(Math.max(...(pings as number[]))).toBeLessThanOrEqual(107);
    expect(pings.every(Number.isInteger)).toBe(true);
  });
});
