import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { readAdvanced, writeAdvanced } from './advanced-flag';
import type { Bridge } from './bridge';
import { DEFAULT_SETTINGS, readSettings, withLanguage, type Settings } from './settings';
import type { Lang } from './texts';

const ignore = () => undefined;

export interface SettingsState {
  settings: Settings;
  save: (fields: Partial<Settings>) => void;
  advanced: boolean;
  setAdvanced: (shown: boolean) => void;
}

// The settings as last known, saved optimistically, and the advanced card's flag.
export function useSettings(bridge: Bridge, browserLang: Lang, storage: () => Storage): SettingsState {
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [advanced, setAdvancedState] = useState(() => readAdvanced(storage));
  // Saves may follow each other faster than renders; each builds on the latest values.
  const latest = useRef(settings);

  const store = useCallback((next: Settings) => {
    latest.current = next;
    setSettings(next);
  }, []);

  const save = useCallback(
    (fields: Partial<Settings>) => {
      const next = { ...latest.current, ...fields };
      store(next);
      bridge.setSettings(next).then((saved) => {
        const read = readSettings(saved, next);
        if (read) store(read);
      }, ignore);
    },
    [bridge, store],
  );

  useEffect(() => {
    bridge.getSettings().then((loaded) => {
      // A language of the wrong type counts as never chosen.
      const read = readSettings(loaded, { ...DEFAULT_SETTINGS, lang: '' });
      if (read) store(withLanguage(read, browserLang));
    }, ignore);
  }, [bridge, browserLang, store]);

  // A protocol other than automatic lives only while the advanced card is shown.
  useEffect(() => {
    if (!advanced && settings.protocol !== 'auto') save({ protocol: 'auto' });
  }, [advanced, settings.protocol, save]);

  const setAdvanced = (shown: boolean) => {
    if (!shown) save({ protocol: 'auto' });
    setAdvancedState(shown);
    writeAdvanced(storage, shown);
  };

  return { settings, save, advanced, setAdvanced };
}
