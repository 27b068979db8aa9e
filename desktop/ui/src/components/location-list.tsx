import { useState } from 'preact/hooks';
import { translateError } from '../errors';
import { AUTO_LOCATION_ID, locationName, matchesSearch, type Location } from '../location';
import { text, type Lang } from '../texts';
import { CheckIcon, SearchIcon } from './icons';

// Pings above this many milliseconds are drawn in the warning colour.
const SLOW_PING_MS = 120;

interface LocationListProps {
  lang: Lang;
  locations: Location[];
  pings: Record<string, number | null>;
  selected: Location | undefined; // the one Home shows too
  error: string | null;
  embedded: boolean;
  onChoose: (id: string) => void;
}

export function LocationList({ lang, locations, pings, selected, error, embedded, onChoose }: LocationListProps) {
  const [query, setQuery] = useState('');
  const shown = locations.filter((loc) => matchesSearch(loc, query));
  return (
    <div class={`locations${embedded ? ' embedded' : ''}`}>
      {!embedded && <h1 class="screen-title">{text(lang, 'locations')}</h1>}
      <label class="search">
        <SearchIcon />
        <input
          type="search"
          value={query}
          placeholder={text(lang, 'search')}
          aria-label={text(lang, 'search')}
          spellcheck={false}
          onInput={(e) => setQuery(e.currentTarget.value)}
        />
      </label>
      {error !== null && <p class="list-error">{translateError(error, lang)}</p>}
      <ul class="location-rows">
        {shown.map((loc, index) => (
          <li key={`${index} ${loc.id}`}>
            <LocationRow
              lang={lang}
              loc={loc}
              ping={pings[loc.id]}
              selected={loc === selected}
              onChoose={onChoose}
            />
          </li>
        ))}
      </ul>
    </div>
  );
}

interface RowProps {
  lang: Lang;
  loc: Location;
  ping: number | null | undefined;
  selected: boolean;
  onChoose: (id: string) => void;
}

function LocationRow({ lang, loc, ping, selected, onChoose }: RowProps) {
  const { name, city } = locationName(loc, lang);
  const automatic = loc.country_code === 'AUTO';
  return (
    <button
      type="button"
      class={`location-row${selected ? ' selected' : ''}`}
      aria-pressed={selected}
      onClick={() => onChoose(loc.id)}
    >
      <span class={`badge${automatic ? ' badge-auto' : ''}`} aria-hidden="true">
        {automatic ? '✦' : loc.country_code}
      </span>
      <span class="location-text">
        <span class="location-name">{name}</span>
        <span class="location-city">{city}</span>
      </span>
      {loc.id !== AUTO_LOCATION_ID && <Ping lang={lang} ms={ping} />}
      {selected && (
        <span class="location-check">
          <CheckIcon />
        </span>
      )}
    </button>
  );
}

function Ping({ lang, ms }: { lang: Lang; ms: number | null | undefined }) {
  if (typeof ms !== 'number') return <span class="ping tabular">…</span>;
  return (
    <span class={`ping tabular${ms > SLOW_PING_MS ? ' slow' : ''}`}>
      {ms} {text(lang, 'pingMs')}
    </span>
  );
}
