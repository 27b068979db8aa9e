import { useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { Home } from './components/home';
import { LocationList } from './components/location-list';
import { Rail, type Page } from './components/rail';
import { SettingsScreen } from './components/settings-screen';
import { homeDisplay } from './display';
import type { Platform } from './platform';
import { selectedLocation } from './location';
import { interfaceLang } from './settings';
import type { Lang } from './texts';
import { useConnection } from './use-connection';
import { useLocations } from './use-locations';
import { useSettings } from './use-settings';
import { useWide } from './use-wide';

export interface AppProps {
  bridge: Bridge;
  platform: Platform;
  browserLang: Lang;
  storage: () => Storage;
  win: Window;
}

// The root: all state lives here, the screens draw it and call back.
export function App({ bridge, platform, browserLang, storage, win }: AppProps) {
  const [page, setPage] = useState<Page>('home');
  const { settings, save, advanced, setAdvanced } = useSettings(bridge, browserLang, storage);
  const connection = useConnection(bridge, platform);
  const { locations, pings, error: locationsError } = useLocations(bridge);
  const wide = useWide(win);
  const lang = interfaceLang(settings);
  const selected = selectedLocation(locations, settings.location);

  const { shown, lastKillSwitch, busy, restoring, downSeconds, slowStart } = connection;
  const display = homeDisplay({ status: shown, lastKillSwitch, platform, downSeconds, busy, restoring, slowStart, lang });
  // In the wide layout the list sits beside Home, so there is no Locations page.
  const current: Page = wide && page === 'locations' ? 'home' : page;
  const list = (embedded: boolean) => (
    <LocationList
      lang={lang}
      locations={locations}
      pings={pings}
      selected={selected}
      error={locationsError}
      embedded={embedded}
      onChoose={(id) => save({ location: id })}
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
            onAction={connection.run}
            selected={selected}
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
            onResetDevice={() => void bridge.resetDevice().catch(() => undefined)}
            onShowAdvanced={setAdvanced}
          />
        )}
      </main>
    </div>
  );
}
