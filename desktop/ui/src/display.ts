import { shortenForHome, translateError } from './errors';
import type { Platform } from './platform';
import { killSwitchHolds, type VpnStatus } from './status';
import { text, type Lang, type TextKey } from './texts';

// On Windows the page restarts the service itself and says so for this long.
const SERVICE_START_GRACE_SEC = 20;

export type Action = 'toggle' | 'retry' | 'unblock';

export interface HomeInput {
  status: VpnStatus; // the effective status
  lastKillSwitch: string | null; // the kill switch in the last status from a reachable daemon
  platform: Platform;
  downSeconds: number;
  busy: boolean;
  restoring: boolean;
  slowStart: boolean;
  lang: Lang;
}

export interface HomeDisplay {
  pill: string;
  pillStyle: string;
  title: string;
  subtitle: string;
  running: boolean;
  ring: { action: Action; disabled: boolean; label: string; pressed: boolean };
  button: { action: Action; disabled: boolean; label: string; accent: boolean };
}

// What keeps the daemon out of reach: this user's rights, or a stop that left the
// kill switch holding the network closed.
type Unreachable = 'denied' | 'blocked' | 'down';

function pillKey(
  s: VpnStatus, unreachable: Unreachable | null, blocked: boolean, noNetwork: boolean, unproved: boolean,
  serviceStarting: boolean,
): TextKey {
  if (unreachable === 'denied') return 'daemonDenied';
  if (unreachable === 'blocked') return 'blockedPill';
  if (unreachable) return serviceStarting ? 'svcStarting' : 'daemonDown';
  if (blocked) return 'blockedPill';
  if (noNetwork) return 'noNetwork';
  if (unproved) return 'unprovedPill';
  switch (s.state) {
    case 'running': return 'on';
    case 'starting': return 'connecting';
    case 'error': return 'err';
    default: return 'off';
  }
}

function unreachableHint(unreachable: Unreachable, platform: Platform, serviceStarting: boolean): TextKey {
  if (unreachable === 'denied') return 'daemonDeniedHint';
  if (unreachable === 'blocked') return 'blockedDownHint';
  if (serviceStarting) return 'svcStartingHint';
  if (platform === 'mac') return 'daemonDownHintMac';
  if (platform === 'windows') return 'daemonDownHintWin';
  return 'daemonDownHint';
}

export function homeDisplay(input: HomeInput): HomeDisplay {
  const { status: s, platform, lang } = input;
  const t = (key: TextKey) => text(lang, key);
  const reachable = s.daemon_reachable !== false;
  const running = s.state === 'running';
  const blocked = reachable && s.kill_switch === 'blocking';
  const noNetwork = reachable && !blocked && running && s.health === 'no_network';
  const unproved = reachable && !blocked && !noNetwork && running && s.probe_failed === true;
  const windows = platform === 'windows';
  let unreachable: Unreachable | null = null;
  if (!reachable) {
    if (s.daemon_denied === true) unreachable = 'denied';
    else if (platform === 'linux' && killSwitchHolds(input.lastKillSwitch)) unreachable = 'blocked';
    else unreachable = 'down';
  }
  const serviceStarting = unreachable === 'down' && windows && input.downSeconds < SERVICE_START_GRACE_SEC;
  const retryMode = unreachable === 'down' && windows;

  let subtitle: string;
  if (unreachable) subtitle = t(unreachableHint(unreachable, platform, serviceStarting));
  else if (input.restoring) subtitle = t('restoring');
  else if (noNetwork) subtitle = t('noNetworkHint');
  else if (unproved) subtitle = t('unprovedHint');
  else if (input.slowStart) subtitle = t('searching');
  else if (s.state === 'error' && s.error) subtitle = shortenForHome(translateError(s.error, lang));
  else if (blocked) subtitle = t('blockedHint');
  else if (running) subtitle = t('protectedHint');
  else subtitle = t('tapToConnect');

  const mainAction: Action = retryMode ? 'retry' : 'toggle';
  const disabled = input.busy || (!reachable && !retryMode);
  const ring = {
    action: mainAction,
    disabled,
    label: t(running ? 'disconnect' : 'connect'),
    pressed: running,
  };
  const button = blocked
    ? { action: 'unblock' as const, disabled: input.busy, label: t('unblock'), accent: true }
    : {
        action: mainAction,
        disabled,
        label: t(retryMode ? 'retry' : running ? 'disconnect' : 'connect'),
        accent: running,
      };

  return {
    pill: t(pillKey(s, unreachable, blocked, noNetwork, unproved, serviceStarting)),
    pillStyle: blocked || unreachable === 'blocked' ? 'error' : noNetwork || unproved || unreachable === 'denied' ? 'warn' : s.state,
    title: t(noNetwork ? 'noNetwork' : unproved ? 'connecting' : running ? 'on' : 'off'),
    subtitle,
    running,
    ring,
    button,
  };
}
