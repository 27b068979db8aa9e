import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/app';
import type { Bridge } from '../src/bridge';
import type { Platform } from '../src/platform';
import { SAMPLE_LOCATIONS } from '../src/preview-bridge';
import { DEFAULT_SETTINGS, type Settings } from '../src/settings';
import type { VpnStatus } from '../src/status';
import type { Lang } from '../src/texts';

const stopped: VpnStatus = { state: 'stopped', uptime_sec: 0, daemon_reachable: true };
const running: VpnStatus = { state: 'running', uptime_sec: 1, daemon_reachable: true, protocol: 'vless' };
const down: VpnStatus = { state: 'stopped', uptime_sec: 0, daemon_reachable: false, error: 'connect: no such file' };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function fakeBridge(overrides: Partial<Bridge> = {}) {
  const bridge = {
    locations: vi.fn(async () => SAMPLE_LOCATIONS),
    status: vi.fn(async (): Promise<VpnStatus> => stopped),
    serviceStart: vi.fn(async () => false),
    connect: vi.fn(async (): Promise<VpnStatus> => running),
    disconnect: vi.fn(async (): Promise<VpnStatus> => stopped),
    unblock: vi.fn(async (): Promise<VpnStatus> => stopped),
    ping: vi.fn(async (_host: string, _port: number): Promise<number | null> => 42),
    getSettings: vi.fn(async () => ({ ...DEFAULT_SETTINGS })),
    setSettings: vi.fn(async (s: Settings) => s),
    resetDevice: vi.fn(async () => undefined),
  };
  for (const [name, impl] of Object.entries(overrides)) {
    (bridge[name as keyof Bridge] as { mockImplementation(f: unknown): void }).mockImplementation(impl);
  }
  return bridge;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function start(bridge: Bridge, options: { platform?: Platform; browserLang?: Lang } = {}) {
  render(
    <App
      bridge={bridge}
      platform={options.platform ?? 'linux'}
      browserLang={options.browserLang ?? 'en'}
      storage={() => window.localStorage}
      win={window}
    />,
  );
  await advance(0);
}

const pill = () => document.querySelector('.pill-text')?.textContent;
const subtitle = () => document.querySelector('.subtitle')?.textContent;
const ring = () => screen.getByRole('button', { pressed: false, name: /connect/i });
const mainButton = () => document.querySelector<HTMLButtonElement>('button.main-button')!;
const click = async (el: Element) => {
  fireEvent.click(el);
  await advance(0);
};

beforeEach(() => {
  vi.useFakeTimers();
  window.innerWidth = 820;
  window.localStorage.clear();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start-up and polling', () => {
  it('loads settings, status and locations once, then polls the status every 1.5 s', async () => {
    const bridge = fakeBridge();
    await start(bridge);
    expect(bridge.getSettings).toHaveBeenCalledTimes(1);
    expect(bridge.locations).toHaveBeenCalledTimes(1);
    expect(bridge.status).toHaveBeenCalledTimes(1);
    await advance(1499);
    expect(bridge.status).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(bridge.status).toHaveBeenCalledTimes(2);
    await advance(3000);
    expect(bridge.status).toHaveBeenCalledTimes(4);
    expect(bridge.locations).toHaveBeenCalledTimes(1);
  });

  it('keeps the last status when a poll fails or answers something that is not a record', async () => {
    const answers: Array<() => Promise<VpnStatus>> = [
      async () => running,
      () => Promise.reject('bad daemon reply'),
      async () => null as unknown as VpnStatus,
    ];
    const bridge = fakeBridge({ status: () => answers.shift()!() });
    await start(bridge);
    await advance(3000);
    expect(bridge.status).toHaveBeenCalledTimes(3);
    expect(pill()).toBe('Protected');
  });

  it('stays English until the settings arrive, then follows the browser when no language is stored', async () => {
    const settings = deferred<Settings>();
    const bridge = fakeBridge({ getSettings: () => settings.promise });
    await start(bridge, { browserLang: 'ru' });
    expect(pill()).toBe('Not protected');
    settings.resolve({ ...DEFAULT_SETTINGS, lang: '' });
    await advance(0);
    expect(pill()).toBe('Не защищено');
  });

  it('pings every location but the automatic one, once, and keeps failed pings as "…"', async () => {
    const bridge = fakeBridge({
      ping: async (host: string) => (host.startsWith('de') ? null : host.startsWith('us') ? 121 : 120),
    });
    await start(bridge);
    await click(screen.getByRole('button', { name: 'Locations' }));
    expect(bridge.ping.mock.calls).toEqual(
      ['fi', 'de', 'us', 'sg'].map((id) => [`${id}.ping.invalid`, 443]),
    );
    const pings = [...document.querySelectorAll('.ping')].map((el) => [el.textContent, el.classList.contains('slow')]);
    expect(pings).toEqual([['120 ms', false], ['…', false], ['121 ms', true], ['120 ms', false]]);
    await advance(6000);
    expect(bridge.ping).toHaveBeenCalledTimes(4);
  });

  it('shows a failed location list as its translated text', async () => {
    const bridge = fakeBridge({ locations: () => Promise.reject('code:api_unreachable') });
    await start(bridge);
    await click(screen.getByRole('button', { name: 'Locations' }));
    expect(document.querySelector('.list-error')?.textContent).toBe(
      'The server is unreachable. Check your internet and try again.',
    );
    expect(document.querySelectorAll('.location-row')).toHaveLength(0);
  });
});

describe('locations', () => {
  it('marks in the list the location Home shows when the stored one is not in the list', async () => {
    await start(fakeBridge({ getSettings: async () => ({ ...DEFAULT_SETTINGS, location: 'gone' }) }));
    expect(document.querySelector('.fact-location .fact-value')?.textContent).toBe('Optimal');
    await click(screen.getByRole('button', { name: 'Locations' }));
    const marked = [...document.querySelectorAll('.location-row.selected .location-name')].map((el) => el.textContent);
    expect(marked).toEqual(['Optimal']);
  });
});

describe('hostile replies', () => {
  const [, fi, de] = SAMPLE_LOCATIONS;
  const samples = SAMPLE_LOCATIONS.map((loc) => loc.name_en);
  // One command answers badly; the page must draw what is usable and follow the next poll.
  const cases: Array<[string, Partial<Record<keyof Bridge, unknown>>, string[]]> = [
    ['a null element in the list', { locations: [null, fi] }, ['Finland']],
    ['elements that are not objects', { locations: [7, 'de', [de], true, fi] }, ['Finland']],
    ['an id that is not a string, or none', { locations: [{ ...de, id: 7 }, { ...de, id: undefined }, fi] }, ['Finland']],
    [
      'every other location field of the wrong type',
      { locations: [{ id: 'x', name_en: 5, name_ru: null, city_en: {}, city_ru: [], country_code: 1, ping_host: 2, ping_port: '443' }, fi] },
      ['', 'Finland'],
    ],
    ['a list that is not a list', { locations: { locations: [fi] } }, []],
    [
      'a status with every field of the wrong type',
      { status: { state: 5, since: 1, uptime_sec: 'long', error: 42, daemon_reachable: 'no', location: [], protocol: 7, kill_switch: {}, health: [], probe_failed: 'yes' } },
      samples,
    ],
    ['a status that is an array', { status: [running] }, samples],
    [
      'settings with every field of the wrong type',
      { getSettings: { lang: 5, protocol: 7, split_ru: 'yes', api_base: null, location: [], kill_switch: 'no' } },
      samples,
    ],
    ['a saved settings record that is not one', { setSettings: 'saved' }, samples],
    ['pings that are not numbers', { ping: 'fast' }, samples],
  ];

  it.each(cases)('%s', async (_name, answers, rows) => {
    window.localStorage.setItem('corvane_advanced', '1');
    const statuses = ['status' in answers ? answers.status : stopped];
    const bridge = fakeBridge({ status: async () => (statuses.length ? statuses.shift() : running) as VpnStatus });
    for (const [method, answer] of Object.entries(answers)) {
      if (method !== 'status') bridge[method as keyof Bridge].mockImplementation(async () => answer as never);
    }
    await start(bridge);
    expect(document.querySelector('.fact-location .fact-value')?.textContent).toBe(rows.length ? rows[0] : '—');
    await click(screen.getByRole('button', { name: 'Locations' }));
    const names = () => [...document.querySelectorAll('.location-name')].map((el) => el.textContent);
    expect(names()).toEqual(rows);
    fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'fin' } });
    await advance(0);
    expect(names()).toEqual(rows.filter((name) => name === 'Finland'));
    await click(screen.getByRole('button', { name: 'Home' }));
    await click(screen.getByRole('button', { name: 'Settings' }));
    await click(screen.getByRole('switch', { name: 'Russian sites direct' }));
    await click(screen.getByRole('button', { name: 'Home' }));
    await advance(1500);
    expect(pill()).toBe('Protected');
    expect(document.querySelector('.fact-value.tabular')?.textContent).toBe('00:00:01');
  });
});

describe('actions', () => {
  it('a failed connect stays a connection error across polls until the next action', async () => {
    const bridge = fakeBridge({ connect: () => Promise.reject('code:api_unreachable') });
    await start(bridge);
    await click(ring());
    expect(pill()).toBe('Connection error');
    expect(subtitle()).toBe('The server is unreachable. Check your internet and try again.');
    await advance(1500);
    expect(bridge.status).toHaveBeenCalledTimes(2);
    expect(pill()).toBe('Connection error');

    bridge.connect.mockImplementation(async () => running);
    await click(mainButton());
    expect(pill()).toBe('Protected');
    expect(mainButton().textContent).toBe('Disconnect');
    await click(mainButton());
    expect(bridge.disconnect).toHaveBeenCalledTimes(1);
    expect(pill()).toBe('Not protected');
  });

  it('disables both controls while an action is in flight and ignores a second press', async () => {
    const pending = deferred<VpnStatus>();
    const bridge = fakeBridge({ connect: () => pending.promise });
    await start(bridge);
    const ringButton = ring();
    await click(ringButton);
    expect((ringButton as HTMLButtonElement).disabled).toBe(true);
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
    await click(mainButton());
    expect(bridge.connect).toHaveBeenCalledTimes(1);
    pending.resolve(running);
    await advance(0);
    expect((mainButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows connecting while its own connect is in flight, whatever a poll says, and Protected only with the answer', async () => {
    const pending = deferred<unknown>();
    let status: VpnStatus = stopped;
    const bridge = fakeBridge({ connect: () => pending.promise, status: async () => status });
    await start(bridge);
    await click(ring());
    expect(pill()).toBe('Connecting');
    // The daemon reports the engine of a candidate on trial as running.
    status = { ...running, kill_switch: 'armed', health: 'ok' };
    await advance(1500);
    expect(pill()).toBe('Connecting');
    expect(document.querySelector('.title')?.textContent).toBe('Not protected');
    expect(mainButton().textContent).toBe('Connect');
    expect(mainButton().disabled).toBe(true);
    await advance(1499);
    expect(subtitle()).not.toBe('Finding the best connection…');
    await advance(1);
    expect(subtitle()).toBe('Finding the best connection…');
    pending.resolve(running);
    await advance(0);
    expect(pill()).toBe('Protected');
    expect(subtitle()).toBe('Your traffic goes through the encrypted tunnel');
  });

  it('keeps the block shown after a connect refused as blocked, also across the next poll', async () => {
    const blocked = { ...stopped, kill_switch: 'blocking' };
    const bridge = fakeBridge({ status: async () => blocked, connect: () => Promise.reject('code:blocked') });
    await start(bridge);
    const shown = () => [pill(), subtitle(), mainButton().textContent];
    const refused = ['Network blocked', 'Press “Remove the block” first, then connect again.', 'Remove the block'];
    await click(ring());
    expect(shown()).toEqual(refused);
    await advance(1500);
    expect(shown()).toEqual(refused);
  });

  it('unblock shows "restoring" while in flight and keeps the status when it fails', async () => {
    const pending = deferred<VpnStatus>();
    const blocked = { ...stopped, kill_switch: 'blocking' };
    const bridge = fakeBridge({ status: async () => blocked, unblock: () => pending.promise });
    await start(bridge);
    expect(mainButton().textContent).toBe('Remove the block');
    await click(mainButton());
    expect(subtitle()).toBe('Restoring the network…');
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
    pending.reject('unblock: nft: permission denied');
    await advance(0);
    expect(pill()).toBe('Network blocked');
    expect(subtitle()).toBe('unblock: nft: permission denied');
  });
});

describe('daemon down', () => {
  it('on Windows starts the service at once and every 3 s, and stops when the daemon is back', async () => {
    let status = down;
    const bridge = fakeBridge({ status: async () => status });
    await start(bridge, { platform: 'windows' });
    expect(bridge.serviceStart).toHaveBeenCalledTimes(1);
    expect(pill()).toBe('Service stopped, starting it…');
    expect(mainButton().textContent).toBe('Retry');
    await advance(6000);
    expect(bridge.serviceStart).toHaveBeenCalledTimes(3);
    await advance(14000);
    expect(pill()).toBe('corvaned service is not running');

    const polls = bridge.status.mock.calls.length;
    const starts = bridge.serviceStart.mock.calls.length;
    await click(mainButton());
    expect(bridge.serviceStart).toHaveBeenCalledTimes(starts + 1);
    expect(bridge.status).toHaveBeenCalledTimes(polls + 1);

    status = stopped;
    await advance(1500);
    expect(pill()).toBe('Not protected');
    const afterRecovery = bridge.serviceStart.mock.calls.length;
    await advance(9000);
    expect(bridge.serviceStart).toHaveBeenCalledTimes(afterRecovery);
  });

  it('on Linux names the stopped service and attempts nothing', async () => {
    const bridge = fakeBridge({ status: async () => down });
    await start(bridge);
    await advance(30000);
    expect(pill()).toBe('corvaned service is not running');
    expect(bridge.serviceStart).not.toHaveBeenCalled();
    expect((ring() as HTMLButtonElement).disabled).toBe(true);
    expect((mainButton() as HTMLButtonElement).disabled).toBe(true);
  });

  it('remembers an armed kill switch across the outage and forgets it once the daemon reports none', async () => {
    let status: VpnStatus = { ...running, kill_switch: 'armed' };
    const bridge = fakeBridge({ status: async () => status });
    await start(bridge);
    expect(pill()).toBe('Protected');
    status = down;
    await advance(1500);
    expect(pill()).toBe('Network blocked');
    expect(subtitle()).toContain('sudo systemctl start corvaned');
    await advance(15000);
    expect(pill()).toBe('Network blocked');
    status = stopped;
    await advance(1500);
    expect(pill()).toBe('Not protected');
    status = down;
    await advance(1500);
    expect(pill()).toBe('corvaned service is not running');
  });

  it('polls a daemon that turns the user away only every 30 s, and at the usual pace once it is allowed', async () => {
    let status: VpnStatus = { ...down, daemon_denied: true, error: 'unauthorized peer' };
    const bridge = fakeBridge({ status: async () => status });
    await start(bridge);
    expect(pill()).toBe('No access to the corvaned service');
    expect(subtitle()).toContain('then log out and in again');
    await advance(29999);
    expect(bridge.status).toHaveBeenCalledTimes(1);
    status = stopped;
    await advance(1);
    expect(bridge.status).toHaveBeenCalledTimes(2);
    expect(pill()).toBe('Not protected');
    await advance(1500);
    expect(bridge.status).toHaveBeenCalledTimes(3);
  });
});

describe('settings', () => {
  const openSettings = () => click(screen.getByRole('button', { name: 'Settings' }));
  const about = () => document.querySelector('.about')!;
  const advancedShown = () => document.querySelector('.card.advanced') !== null;

  it('saves protocol "auto" at start when advanced is hidden', async () => {
    const bridge = fakeBridge({ getSettings: async () => ({ ...DEFAULT_SETTINGS, protocol: 'vless' }) });
    await start(bridge);
    expect(bridge.setSettings).toHaveBeenCalledWith({ ...DEFAULT_SETTINGS, protocol: 'auto' });
  });

  it('keeps a chosen protocol while advanced is shown from storage', async () => {
    window.localStorage.setItem('corvane_advanced', '1');
    const bridge = fakeBridge({ getSettings: async () => ({ ...DEFAULT_SETTINGS, protocol: 'vless' }) });
    await start(bridge);
    expect(bridge.setSettings).not.toHaveBeenCalled();
  });

  it('shows advanced after five clicks less than 1.5 s apart; a longer pause starts the count again', async () => {
    await start(fakeBridge());
    await openSettings();
    for (let i = 0; i < 3; i += 1) {
      await click(about());
      await advance(1000);
    }
    await advance(1000);
    for (let i = 0; i < 4; i += 1) await click(about());
    expect(advancedShown()).toBe(false);
    await advance(1499);
    await click(about());
    expect(advancedShown()).toBe(true);
    expect(window.localStorage.getItem('corvane_advanced')).toBe('1');
  });

  it('hiding advanced saves protocol "auto" once and remembers the choice', async () => {
    window.localStorage.setItem('corvane_advanced', '1');
    const bridge = fakeBridge({ getSettings: async () => ({ ...DEFAULT_SETTINGS, protocol: 'hysteria2' }) });
    await start(bridge);
    await openSettings();
    await click(screen.getByRole('button', { name: 'Hide' }));
    expect(bridge.setSettings.mock.calls).toEqual([[{ ...DEFAULT_SETTINGS, protocol: 'auto' }]]);
    expect(advancedShown()).toBe(false);
    expect(window.localStorage.getItem('corvane_advanced')).toBe('0');
  });

  it('saves the API address when the field is left changed, and follows the stored value', async () => {
    window.localStorage.setItem('corvane_advanced', '1');
    const bridge = fakeBridge();
    await start(bridge);
    await openSettings();
    const field = screen.getByRole('textbox') as HTMLInputElement;
    fireEvent.blur(field);
    expect(bridge.setSettings).not.toHaveBeenCalled();
    fireEvent.input(field, { target: { value: 'https://example.test/' } });
    expect(bridge.setSettings).not.toHaveBeenCalled();
    fireEvent.blur(field);
    await advance(0);
    expect(bridge.setSettings).toHaveBeenCalledWith({ ...DEFAULT_SETTINGS, api_base: 'https://example.test/' });
  });

  it('shows a change at once and keeps it when the save is rejected', async () => {
    const bridge = fakeBridge({ setSettings: () => Promise.reject('permission denied') });
    await start(bridge);
    await openSettings();
    const split = screen.getByRole('switch', { name: 'Russian sites direct' });
    await click(split);
    expect(bridge.setSettings).toHaveBeenCalledWith({ ...DEFAULT_SETTINGS, split_ru: false });
    expect(split.getAttribute('aria-checked')).toBe('false');
  });

  it('hides the kill switch on macOS only', async () => {
    await start(fakeBridge(), { platform: 'mac' });
    await openSettings();
    expect(screen.getAllByRole('switch')).toHaveLength(1);
  });
});
