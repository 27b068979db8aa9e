import { describe, expect, it } from 'vitest';
import { recogniseLanguage, recognisePlatform } from '../src/platform';
import { withLanguage, DEFAULT_SETTINGS } from '../src/settings';

describe('language recognition', () => {
  it.each([
    ['ru', 'ru'], ['ru-RU', 'ru'], ['ru_RU', 'ru'], ['RU', 'ru'], ['ru.UTF-8', 'ru'],
    ['rus', 'en'], ['ru1', 'en'], ['en-US', 'en'], ['be-RU', 'en'], ['', 'en'],
  ] as const)('%j → %s', (preferred, lang) => {
    expect(recogniseLanguage(preferred)).toBe(lang);
  });

  it.each([
    ['', 'ru', 'ru'], ['de', 'ru', 'ru'], ['en', 'ru', 'en'], ['ru', 'en', 'ru'],
  ] as const)('stored %j with the browser in %s gives %s', (stored, browser, lang) => {
    expect(withLanguage({ ...DEFAULT_SETTINGS, lang: stored }, browser).lang).toBe(lang);
  });
});

describe('platform recognition', () => {
  it.each([
    ['MacIntel', '', 'mac'],
    ['Win32', '', 'windows'],
    ['Linux x86_64', 'Mozilla/5.0 (Windows NT 10.0)', 'linux'],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac'],
    ['', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['', 'darwin', 'linux'],
  ] as const)('%j / %j → %s', (platform, userAgent, expected) => {
    expect(recognisePlatform(platform, userAgent)).toBe(expected);
  });
});
