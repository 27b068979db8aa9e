import { isRecord } from './record';
import type { Lang } from './texts';

// One entry of the backend's location list, as the page uses it.
export interface Location {
  id: string;
  name_en: string;
  name_ru: string;
  city_en: string;
  city_ru: string;
  country_code: string;
  ping_host: string;
  ping_port: number | null; // null: no usable port, so no ping
}

export const AUTO_LOCATION_ID = 'auto';

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

// The backend's list as the application core reads it: an element that is not an object
// with a string `id` is skipped; any other field of the wrong type reads as empty.
export function readLocations(raw: unknown): Location[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((entry) => isRecord(entry) && typeof entry.id === 'string').map((entry) => {
    const port = entry.ping_port;
    return {
      id: entry.id as string,
      name_en: textOf(entry.name_en),
      name_ru: textOf(entry.name_ru),
      city_en: textOf(entry.city_en),
      city_ru: textOf(entry.city_ru),
      country_code: textOf(entry.country_code),
      ping_host: textOf(entry.ping_host),
      ping_port: Number.isInteger(port) && (port as number) >= 0 && (port as number) <= 65535 ? (port as number) : null,
    };
  });
}

export function locationName(loc: Location, lang: Lang): { name: string; city: string } {
  return lang === 'ru' ? { name: loc.name_ru, city: loc.city_ru } : { name: loc.name_en, city: loc.city_en };
}

// The four names are joined without separators, so a query may span two of them.
export function matchesSearch(loc: Location, query: string): boolean {
  const haystack = [loc.name_en, loc.name_ru, loc.city_en, loc.city_ru].join('');
  return haystack.toLowerCase().includes(query.toLowerCase());
}

// Home and the list both mark this one: the stored choice, else the first entry.
export function selectedLocation(list: Location[], id: string): Location | undefined {
  return list.find((loc) => loc.id === id) ?? list[0];
}
