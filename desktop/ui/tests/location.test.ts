import { describe, expect, it } from 'vitest';
import { matchesSearch, selectedLocation } from '../src/location';
import { SAMPLE_LOCATIONS } from '../src/preview-bridge';
import { formatUptime } from '../src/uptime';

const ids = (query: string) => SAMPLE_LOCATIONS.filter((loc) => matchesSearch(loc, query)).map((loc) => loc.id);

describe('location search', () => {
  it.each([
    ['', ['auto', 'fi', 'de', 'us', 'sg']],
    ['хель', ['fi']],
    ['FINland', ['fi']],
    // Joined in the order English name, Russian name, English city, Russian city.
    ['statesсша', ['us']],
    ['шаash', ['us']],
    ['helsinkiхель', ['fi']],
    ['helsinkiфин', []],
    ['sing', ['sg']],
    ['zz', []],
  ])('%j', (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });
});

describe('selected location', () => {
  it('is the one chosen, else the first, else none', () => {
    expect(selectedLocation(SAMPLE_LOCATIONS, 'de')?.id).toBe('de');
    expect(selectedLocation(SAMPLE_LOCATIONS, 'gone')?.id).toBe('auto');
    expect(selectedLocation([], 'de')).toBeUndefined();
  });
});

describe('uptime', () => {
  it.each([
    [0, '00:00:00'], [4, '00:00:04'], [3599, '00:59:59'], [3661, '01:01:01'], [360000, '100:00:00'],
  ])('%d s → %s', (seconds, shown) => {
    expect(formatUptime(seconds)).toBe(shown);
  });
});
