import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { readAdvanced, writeAdvanced } from './advanced-flag';
import type { Bridge } from './bridge';
import { Home } from './components/home';
import { LocationList } from './components/location-list';
import { Rail, type Page } from './components/rail';
import { SettingsScreen } from './components/settings-screen';
import { homeDisplay } from './display';
import { failureText } from './errors';
import type { Location } from './location';
import type { Platform } from './platform';
import { DEFAULT_SETTINGS, interfaceLang, withLanguage, type Settings } from './settings';
import { DEFAULT_STATUS, effectiveStatus, type VpnStatus } from './status';
import type { Lang } from './texts';
import { useDaemonDown } from './use-daemon-down';
import { useSlowStart } from './use-slow-start';
import { useWide } from './use-wide';

const POLL_MS = 1500;

export interface AppProps {
  bridge: Bridge;
  platform: Platform;
  browserLang: Lang;
  storage: () => Storage;
  win: Window;
}

const ignore = () => undefined;

export function App({ bridge, platform, browserLang, storage, win }: AppProps) {
  const [page, setPage] = useState<Page>('home');
  const [settings, setSettingsState] = useState<Settings>(DEFAULT_SETTINGS);
  const [locations, setLocations] = useState<Location[]>([]);
  const [pings, setPings] = useState<Record<string, number | null>>({});
  const [status, setStatus] = useState<VpnStatus>(DEFAULT_STATUS);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [locationsError, setLocationsError] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(() => readAdvanced(storage));
  const wide = useWide(win);

  // Saves may follow each other faster than renders; each builds on the latest values.
  const settingsRef = useRef(settings);
  const busyRef = useRef(false);

  const storeSettings = (next: Settings) => {
    settingsRef.current = next;
    setSettingsState(next);
  };

  // Only records are stored: a malformed answer must not take the page down.
  const storeStatus = (next: VpnStatus) => {
    if (next && typeof next === 'object') setStatus(next);
  };

  const save = useCallback(
    (fields: Partial<Settings>) => {
      const next = { ...settingsRef.current, ...fields };
      storeSettings(next);
      bridge.setSettings(next).then(
        (saved) => {
          if (saved && typeof saved === 'object') storeSettings(saved);
        },
        ignore,
      );
    },
    [bridge],
  );

  useEffect(() => {
    bridge.getSettings().then((loaded) => {
      if (loaded && typeof loaded === 'object') storeSettings(withLanguage(loaded, browserLang));
    }, ignore);
    bridge.status().then(storeStatus, ignore);
    bridge.locations().then(
      (list) => setLocations(Array.isArray(list) ? list : []),
      (reason) => setLocationsError(failureText(reason)),
    );
    const poll = setInterval(() => bridge.status().then(storeStatus, ignore), POLL_MS);
    return () => clearInterval(poll);
  }, [bridge, browserLang]);

  useEffect(() => {
    for (const loc of locations) {
      if (loc.id === 'auto') continue;
      bridge.ping(loc.ping_host, loc.ping_port).then(
        (ms) => setPings((old) => ({ ...old, [loc.id]: ms })),
        ignore,
      );
    }
  }, [bridge, locations]);

  // A protocol other than automatic lives only while the advanced card is shown.
  useEffect(() => {
    if (!advanced && settings.protocol !== 'auto') save({ protocol: 'auto' });
  }, [advanced, settings.protocol, save]);

  const shown = effectiveStatus(status, actionError);
  const reachable = shown.daemon_reachable !== false;
  const restartService = useMemo(
    () => (platform === 'windows' ? () => void bridge.serviceStart().catch(ignore) : null),
    [bridge, platform],
  );
  const downSeconds = useDaemonDown(reachable, restartService);
  const slowStart = useSlowStart(busy, shown.state);
  const lang = interfaceLang(settings);

  const runAction = async (
    call: () => Promise<VpnStatus>,
    onFailure: () => void,
    mark: (inFlight: boolean) => void = ignore,
  ) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    mark(true);
    setActionError(null);
    try {
      storeStatus(await call());
    } catch (reason) {
      setActionError(failureText(reason));
      onFailure();
    } finally {
      busyRef.current = false;
      setBusy(false);
      mark(false);
    }
  };

  const toggle = () =>
    runAction(
      () => (shown.state === 'running' ? bridge.disconnect() : bridge.connect()),
      // The next poll brings the daemon's real state back.
      () => setStatus(DEFAULT_STATUS),
    );

  const unblock = () => runAction(() => bridge.unblock(), ignore, setRestoring);

  const retry = () => {
    bridge.serviceStart().catch(ignore);
    bridge.status().then(storeStatus, ignore);
  };

  const display = homeDisplay({ status: shown, platform, downSeconds, busy, restoring, slowStart, lang });
  const actions = { toggle, retry, unblock };

  const setShowAdvanced = (show: boolean) => {
    if (!show) save({ protocol: 'auto' });
    setAdvanced(show);
    writeAdvanced(storage, show);
  };

  const current: Page = wide && page === 'locations' ? 'home' : page;
  const chooseLocation = (id: string) => save({ location: id });
  const list = (embedded: boolean) => (
    <LocationList
      lang={lang}
      locations={locations}
      pings={pings}
      selectedId={settings.location}
      error={locationsError}
      embedded={embedded}
      onChoose={chooseLocation}
    />
  );

  return (
    <div class={`frame${wide ? ' wide' : ''}`} data-state={shown.state}>
      <div class="orb orb-top" aria-hidden="true" />
      <div class="orb orb-bottom" aria-hidden="true" />
      <Rail lang={lang} page={current} wide={wide} onNavigate={setPage} />
      <main class="stage">
        {current === 'home' && (
          <Home
            lang={lang}
            display={display}
            onAction={(action) => actions[action]()}
            locations={locations}
            settings={settings}
            status={shown}
            advanced={advanced}
            wide={wide}
            onOpenLocations={() => setPage('locations')}
            locationList={wide ? list(true) : null}
          />
        )}
        {current === 'locations' && list(false)}
        {current === 'settings' && (
          <SettingsScreen
            lang={lang}
            settings={settings}
            platform={platform}
            advanced={advanced}
            onSave={save}
            onResetDevice={() => void bridge.resetDevice().catch(ignore)}
            onShowAdvanced={setShowAdvanced}
          />
        )}
      </main>
    </div>
  );
}
