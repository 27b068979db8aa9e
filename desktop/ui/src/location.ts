import type { Lang } from './texts';

// One entry of the backend's location list, used as it comes.
export interface Location {
  id: string;
  name_en: string;
  name_ru: string;
  city_en: string;
  city_ru: string;
  country_code: string;
  ping_host: string;
  ping_port: number;
}

export const AUTO_LOCATION_ID = 'auto';

export function locationName(loc: Location, lang: Lang): { name: string; city: string } {
  return lang === 'ru' ? { name: loc.name_ru, city: loc.city_ru } : { name: loc.name_en, city: loc.city_en };
}

// The four names are joined without separators, so a query may span two of them.
export function matchesSearch(loc: Location, query: string): boolean {
  const haystack = [loc.name_en, loc.name_ru, loc.city_en, loc.city_ru].map((s) => s ?? '').join('');
  return haystack.toLowerCase().includes(query.toLowerCase());
}

export function selectedLocation(list: Location[], id: string): Location | undefined {
  return list.find((loc) => loc.id === id) ?? list[0];
}
