import { describe, expect, it } from 'vitest';
import { homeDisplay, type HomeInput } from '../src/display';
import type { VpnStatus } from '../src/status';

const base: HomeInput = {
  status: { state: 'stopped', uptime_sec: 0, daemon_reachable: true },
  lastKillSwitch: null,
  platform: 'linux',
  downSeconds: 0,
  busy: false,
  restoring: false,
  slowStart: false,
  lang: 'en',
};

function show(status: Partial<VpnStatus>, rest: Partial<HomeInput> = {}) {
  return homeDisplay({ ...base, ...rest, status: { ...base.status, ...status } });
}

describe('home display', () => {
  it.each([
    // name, status, extra input, pill, pill style, title, subtitle
    ['stopped', {}, {}, 'Not protected', 'stopped', 'Not protected', 'Press to turn protection on'],
    ['starting', { state: 'starting' }, {}, 'Connecting', 'starting', 'Not protected', 'Press to turn protection on'],
    ['running', { state: 'running' }, {}, 'Protected', 'running', 'Protected', 'Your traffic goes through the encrypted tunnel'],
    ['error with text', { state: 'error', error: 'dial tcp: refused' }, {}, 'Connection error', 'error', 'Not protected', 'dial tcp: refused'],
    ['error without text', { state: 'error' }, {}, 'Connection error', 'error', 'Not protected', 'Press to turn protection on'],
    ['error code', { state: 'error', error: 'Error: code:api_unreachable' }, {}, 'Connection error', 'error', 'Not protected',
      'The server is unreachable. Check your internet and try again.'],
    ['blocked', { kill_switch: 'blocking' }, {}, 'Network blocked', 'error', 'Not protected',
      'Protection dropped; the internet is closed so nothing goes around the VPN'],
    ['blocked while an error shows', { state: 'error', error: 'code:blocked', kill_switch: 'blocking' }, {}, 'Network blocked', 'error',
      'Not protected', 'Press “Remove the block” first, then connect again.'],
    ['no network', { state: 'running', health: 'no_network' }, {}, 'No network', 'warn', 'No network',
      'Reconnecting… Traffic is not protected until the network is back'],
    ['blocked beats no network', { state: 'running', health: 'no_network', kill_switch: 'blocking' }, {}, 'Network blocked', 'error',
      'Protected', 'Protection dropped; the internet is closed so nothing goes around the VPN'],
    ['restoring beats everything', { state: 'running', health: 'no_network' }, { restoring: true, slowStart: true }, 'No network', 'warn',
      'No network', 'Restoring the network…'],
    ['slow start beats an error', { state: 'error', error: 'boom' }, { slowStart: true }, 'Connection error', 'error', 'Not protected',
      'Finding the best connection…'],
    ['daemon down on Linux', { daemon_reachable: false }, {}, 'corvaned service is not running', 'stopped', 'Not protected',
      'The service ships in the .deb package: install it, then run sudo systemctl start corvaned'],
    ['daemon down on macOS', { daemon_reachable: false }, { platform: 'mac' }, 'corvaned service is not running', 'stopped',
      'Not protected', expect.stringContaining('Login Items')],
    ['daemon down on Windows, early', { daemon_reachable: false }, { platform: 'windows', downSeconds: 19 },
      'Service stopped, starting it…', 'stopped', 'Not protected', 'This takes a couple of seconds.'],
    ['daemon down on Windows, later', { daemon_reachable: false }, { platform: 'windows', downSeconds: 20 },
      'corvaned service is not running', 'stopped', 'Not protected', expect.stringContaining('Press Retry')],
    ['unreachable ignores the kill switch', { daemon_reachable: false, kill_switch: 'blocking' }, {},
      'corvaned service is not running', 'stopped', 'Not protected', expect.stringContaining('systemctl')],
    ['not allowed to use the daemon', { daemon_reachable: false, daemon_denied: true, error: 'unauthorized peer' }, {},
      'No access to the corvaned service', 'warn', 'Not protected',
      'Your user is not in the “corvane” group. Run sudo usermod -aG corvane "$USER", then log out and in again'],
    ['not allowed, whatever the kill switch was', { daemon_reachable: false, daemon_denied: true }, { lastKillSwitch: 'armed' },
      'No access to the corvaned service', 'warn', 'Not protected', expect.stringContaining('usermod')],
    ['daemon gone with the kill switch armed', { daemon_reachable: false }, { lastKillSwitch: 'armed' },
      'Network blocked', 'error', 'Not protected',
      'The corvaned service stopped while the kill switch keeps the internet closed. Start it with sudo systemctl start corvaned, or remove the block with sudo corvaned unblock'],
    ['daemon gone while blocking', { daemon_reachable: false }, { lastKillSwitch: 'blocking' },
      'Network blocked', 'error', 'Not protected', expect.stringContaining('sudo corvaned unblock')],
    ['daemon gone on Windows keeps restarting it', { daemon_reachable: false }, { platform: 'windows', lastKillSwitch: 'armed', downSeconds: 3 },
      'Service stopped, starting it…', 'stopped', 'Not protected', 'This takes a couple of seconds.'],
    ['left up unproved', { state: 'running', probe_failed: true, kill_switch: 'armed' }, {}, 'Servers not answering', 'warn',
      'Connecting', 'None of the servers answers. Corvane keeps trying and connects by itself as soon as one does'],
    ['no network beats unproved', { state: 'running', probe_failed: true, health: 'no_network' }, {}, 'No network', 'warn',
      'No network', expect.stringContaining('Reconnecting')],
    ['blocked beats unproved', { state: 'running', probe_failed: true, kill_switch: 'blocking' }, {}, 'Network blocked', 'error',
      'Protected', expect.stringContaining('Protection dropped')],
  ] as const)('%s', (_name, status, rest, pill, pillStyle, title, subtitle) => {
    const d = show(status, rest);
    expect({ pill: d.pill, pillStyle: d.pillStyle, title: d.title, subtitle: d.subtitle }).toEqual({
      pill, pillStyle, title, subtitle,
    });
  });

  it('shortens long errors on Home only after 140 characters', () => {
    expect(show({ state: 'error', error: 'x'.repeat(140) }).subtitle).toBe('x'.repeat(140));
    expect(show({ state: 'error', error: 'й'.repeat(141) }).subtitle).toBe(`${'й'.repeat(137)}…`);
  });

  it.each([
    // name, status, extra input, ring, button
    ['idle', {}, {}, { action: 'toggle', disabled: false, label: 'Connect', pressed: false },
      { action: 'toggle', disabled: false, label: 'Connect', accent: false }],
    ['running', { state: 'running' }, {}, { action: 'toggle', disabled: false, label: 'Disconnect', pressed: true },
      { action: 'toggle', disabled: false, label: 'Disconnect', accent: true }],
    ['busy', {}, { busy: true }, { action: 'toggle', disabled: true, label: 'Connect', pressed: false },
      { action: 'toggle', disabled: true, label: 'Connect', accent: false }],
    ['blocked', { kill_switch: 'blocking' }, {}, { action: 'toggle', disabled: false, label: 'Connect', pressed: false },
      { action: 'unblock', disabled: false, label: 'Remove the block', accent: true }],
    ['blocked and busy', { kill_switch: 'blocking' }, { busy: true }, { action: 'toggle', disabled: true, label: 'Connect', pressed: false },
      { action: 'unblock', disabled: true, label: 'Remove the block', accent: true }],
    ['daemon down on Linux', { daemon_reachable: false }, {}, { action: 'toggle', disabled: true, label: 'Connect', pressed: false },
      { action: 'toggle', disabled: true, label: 'Connect', accent: false }],
    ['not allowed', { daemon_reachable: false, daemon_denied: true }, {},
      { action: 'toggle', disabled: true, label: 'Connect', pressed: false },
      { action: 'toggle', disabled: true, label: 'Connect', accent: false }],
    ['daemon gone under the kill switch', { daemon_reachable: false }, { lastKillSwitch: 'armed' },
      { action: 'toggle', disabled: true, label: 'Connect', pressed: false },
      { action: 'toggle', disabled: true, label: 'Connect', accent: false }],
    ['unproved can be disconnected', { state: 'running', probe_failed: true }, {},
      { action: 'toggle', disabled: false, label: 'Disconnect', pressed: true },
      { action: 'toggle', disabled: false, label: 'Disconnect', accent: true }],
    ['daemon down on Windows', { daemon_reachable: false }, { platform: 'windows' },
      { action: 'retry', disabled: false, label: 'Connect', pressed: false },
      { action: 'retry', disabled: false, label: 'Retry', accent: false }],
  ] as const)('ring and button: %s', (_name, status, rest, ring, button) => {
    const d = show(status, rest);
    expect(d.ring).toEqual(ring);
    expect(d.button).toEqual(button);
  });

  it('speaks Russian throughout', () => {
    const d = show({ kill_switch: 'blocking' }, { lang: 'ru' });
    expect([d.pill, d.title, d.button.label]).toEqual(['Сеть заблокирована', 'Не защищено', 'Снять блокировку']);
    const unproved = show({ state: 'running', probe_failed: true }, { lang: 'ru' });
    expect([unproved.pill, unproved.title]).toEqual(['Серверы не отвечают', 'Подключаемся']);
    expect(show({ daemon_reachable: false, daemon_denied: true }, { lang: 'ru' }).subtitle).toContain('sudo usermod -aG corvane "$USER"');
    expect(show({ daemon_reachable: false }, { lang: 'ru', lastKillSwitch: 'armed' }).subtitle).toContain('sudo corvaned unblock');
  });
});
