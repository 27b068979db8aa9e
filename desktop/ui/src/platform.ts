import type { Lang } from './texts';

export type Platform = 'mac' | 'windows' | 'linux';

export function recognisePlatform(platform: string, userAgent: string): Platform {
  const source = platform || userAgent;
  if (/mac/i.test(source)) return 'mac';
  if (source.includes('Win')) return 'windows';
  return 'linux';
}

// "ru" must stand alone: "ru", "ru-RU", "ru_RU" are Russian, "rus" is not.
export function recogniseLanguage(preferred: string): Lang {
  return /^ru(?:\b|[-_])/i.test(preferred) ? 'ru' : 'en';
}

export function browserPlatform(): Platform {
  return recognisePlatform(navigator.platform ?? '', navigator.userAgent ?? '');
}

export function browserLanguage(): Lang {
  return recogniseLanguage(navigator.languages?.[0] ?? navigator.language ?? '');
}
