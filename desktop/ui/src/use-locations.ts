import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { failureText } from './errors';
import { AUTO_LOCATION_ID, readLocations, type Location } from './location';

const ignore = () => undefined;

export interface LocationsState {
  locations: Location[];
  pings: Record<string, number | null>;
  error: string | null;
}

// The location list, fetched once per page life, and one ping per location.
export function useLocations(bridge: Bridge): LocationsState {
  const [locations, setLocations] = useState<Location[]>([]);
  const [pings, setPings] = useState<Record<string, number | null>>({});
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    bridge.locations().then(
      (list) => setLocations(readLocations(list)),
      (reason) => setError(failureText(reason)),
    );
  }, [bridge]);

  useEffect(() => {
    for (const loc of locations) {
      if (loc.id === AUTO_LOCATION_ID || loc.ping_port === null) continue;
      bridge.ping(loc.ping_host, loc.ping_port).then((ms) => {
        const known = typeof ms === 'number' && Number.isFinite(ms) ? ms : null;
        setPings((old) => ({ ...old, [loc.id]: known }));
      }, ignore);
    }
  }, [bridge, locations]);

  return { locations, pings, error };
}
