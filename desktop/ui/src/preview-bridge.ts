import type { Bridge } from './bridge';
import type { Location } from './location';
import { DEFAULT_SETTINGS, type Settings } from './settings';
import type { VpnStatus } from './status';

function sample(
  id: string, nameEn: string, nameRu: string, cityEn: string, cityRu: string, code: string,
): Location & { status: string; protocols: string[] } {
  return {
    id, name_en: nameEn, name_ru: nameRu, city_en: cityEn, city_ru: cityRu, country_code: code,
    // ".invalid" never resolves: the preview pings nothing.
    ping_host: `${id}.ping.invalid`,
    ping_port: 443,
    status: 'online',
    protocols: ['vless', 'hysteria2'],
  };
}

export const SAMPLE_LOCATIONS = [
  sample('auto', 'Optimal', 'Оптимальный', 'Fastest available', 'Быстрейший сервер', 'AUTO'),
  sample('fi', 'Finland', 'Финляндия', 'Helsinki', 'Хельсинки', 'FI'),
  sample('de', 'Germany', 'Германия', 'Falkenstein', 'Фалькенштайн', 'DE'),
  sample('us', 'United States', 'США', 'Ashburn', 'Эшберн', 'US'),
  sample('sg', 'Singapore', 'Сингапур', 'Singapore', 'Сингапур', 'SG'),
];

// After this many seconds online the scenario turns: in "nonet" the network goes away,
// in "unproved" a server answers at last, in "ksdown" the daemon stops.
const NONET_AFTER_SEC = 4;

function record(fields: Partial<VpnStatus> & Pick<VpnStatus, 'state' | 'daemon_reachable'>): VpnStatus {
  return {
    since: null, uptime_sec: 0, error: null, location: null, protocol: null, kill_switch: null, health: null,
    daemon_denied: false, probe_failed: false,
    ...fields,
  };
}

// An in-memory stand-in for the application, acting out the scenario named by `mode`
// (the page's `mock` query parameter): "daemondown", "denied" (the daemon turns the user
// away), "blocking", "nonet", "unproved" (no server answers at first), "ksdown" (the
// daemon stops while the kill switch is armed), or any other value, which makes connect
// fail with "code:" and that value.
export function createPreviewBridge(mode: string | null, now: () => number = Date.now): Bridge {
  let settings: Settings = { ...DEFAULT_SETTINGS };
  let status = record({
    state: 'stopped',
    daemon_reachable: mode !== 'daemondown' && mode !== 'denied',
    daemon_denied: mode === 'denied',
    error: mode === 'denied' ? 'unauthorized peer' : null,
    kill_switch: mode === 'blocking' ? 'blocking' : null,
  });
  const connectingModes = [null, 'nonet', 'unproved', 'ksdown'];
  let connectedAt: number | null = null;

  const current = (): VpnStatus => {
    const uptime = status.state === 'running' && connectedAt !== null
      ? Math.floor((now() - connectedAt) / 1000) : 0;
    const turned = uptime >= NONET_AFTER_SEC;
    if (mode === 'nonet' && turned) {
      return { ...status, uptime_sec: NONET_AFTER_SEC, health: 'no_network' };
    }
    if (mode === 'unproved') return { ...status, uptime_sec: uptime, probe_failed: !turned };
    if (mode === 'ksdown' && turned) {
      return record({ state: 'stopped', daemon_reachable: false, error: '/var/run/corvaned.sock: Connection refused (os error 111)' });
    }
    return { ...status, uptime_sec: uptime };
  };
  const stop = async () => {
    status = record({ state: 'stopped', daemon_reachable: true });
    return current();
  };

  return {
    locations: async () => SAMPLE_LOCATIONS.map((loc) => ({ ...loc })),
    status: async () => current(),
    serviceStart: async () => true,
    connect: async () => {
      if (mode === 'blocking') throw 'code:blocked';
      if (!connectingModes.includes(mode)) throw `code:${mode}`;
      connectedAt = now();
      status = record({
        state: 'running', daemon_reachable: true, location: settings.location, protocol: 'vless',
        kill_switch: mode === 'unproved' || mode === 'ksdown' ? 'armed' : null,
      });
      return current();
    },
    disconnect: stop,
    unblock: stop,
    ping: async () => 18 + Math.floor(Math.random() * 90),
    getSettings: async () => ({ ...settings }),
    setSettings: async (next) => {
      settings = { ...next };
      return { ...settings };
    },
    resetDevice: async () => undefined,
  };
}
