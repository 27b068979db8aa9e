import { isRecord } from './record';
import type { Lang } from './texts';

// The application's settings record, as `get_settings` and `set_settings` carry it.
export interface Settings {
  lang: string;
  protocol: string;
  split_ru: boolean;
  api_base: string;
  location: string;
  kill_switch: boolean;
}

// The primary default base address, the same constant the application's backend client uses.
export const PRIMARY_API_BASE = __PRIMARY_API_BASE__;

export const DEFAULT_SETTINGS: Settings = {
  lang: 'en',
  protocol: 'auto',
  split_ru: true,
  api_base: PRIMARY_API_BASE,
  location: 'auto',
  kill_switch: false,
};

// A reply that is not a record is no settings (null); a field of the wrong type keeps
// its value from base.
export function readSettings(raw: unknown, base: Settings): Settings | null {
  if (!isRecord(raw)) return null;
  const text = (key: 'lang' | 'protocol' | 'api_base' | 'location') =>
    typeof raw[key] === 'string' ? (raw[key] as string) : base[key];
  const flag = (key: 'split_ru' | 'kill_switch') => (typeof raw[key] === 'boolean' ? (raw[key] as boolean) : base[key]);
  return {
    lang: text('lang'),
    protocol: text('protocol'),
    split_ru: flag('split_ru'),
    api_base: text('api_base'),
    location: text('location'),
    kill_switch: flag('kill_switch'),
  };
}

// A stored language that is not one of ours (empty: never chosen) follows the browser.
export function withLanguage(settings: Settings, recognised: Lang): Settings {
  const lang = settings.lang === 'ru' || settings.lang === 'en' ? settings.lang : recognised;
  return { ...settings, lang };
}

export function interfaceLang(settings: Settings): Lang {
  return settings.lang === 'ru' ? 'ru' : 'en';
}
