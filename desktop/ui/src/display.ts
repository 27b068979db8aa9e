import { shortenForHome, translateError } from './errors';
import type { Platform } from './platform';
import type { VpnStatus } from './status';
import { text, type Lang, type TextKey } from './texts';

// On Windows the page restarts the service itself and says so for this long.
const SERVICE_START_GRACE_SEC = 20;

export type Action = 'toggle' | 'retry' | 'unblock';

export interface HomeInput {
  status: VpnStatus; // the effective status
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

function pillKey(s: VpnStatus, reachable: boolean, blocked: boolean, noNetwork: boolean, serviceStarting: boolean): TextKey {
  if (!reachable) return serviceStarting ? 'svcStarting' : 'daemonDown';
  if (blocked) return 'blockedPill';
  if (noNetwork) return 'noNetwork';
  switch (s.state) {
    case 'running': return 'on';
    case 'starting': return 'connecting';
    case 'error': return 'err';
    default: return 'off';
  }
}

function unreachableHint(platform: Platform, serviceStarting: boolean): TextKey {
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
  const windows = platform === 'windows';
  const serviceStarting = !reachable && windows && input.downSeconds < SERVICE_START_GRACE_SEC;
  const retryMode = !reachable && windows;

  let subtitle: string;
  if (!reachable) subtitle = t(unreachableHint(platform, serviceStarting));
  else if (input.restoring) subtitle = t('restoring');
  else if (noNetwork) subtitle = t('noNetworkHint');
  else if (input.slowStart) subtitle = t('searching');
  else if (s.state === 'error' && s.error) subtitle = shortenForHome(translateError(s.error, lang));
  else if (blocked) subtitle = t('blockedHint');
  else if (running) subtitle = t('protectedHint');
  else subtitle = t('tapToConnect');

  const mainAction: Action = retryMode ? 'retry' : 'toggle';
  const disabled = input.busy || (!reachable && !windows);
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
    pill: t(pillKey(s, reachable, blocked, noNetwork, serviceStarting)),
    pillStyle: blocked ? 'error' : noNetwork ? 'warn' : s.state,
    title: t(noNetwork ? 'noNetwork' : running ? 'on' : 'off'),
    subtitle,
    running,
    ring,
    button,
  };
}
