import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { failureText } from './errors';
import { AUTO_LOCATION_ID, type Location } from './location';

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
      (list) => setLocations(Array.isArray(list) ? list : []),
      (reason) => setError(failureText(reason)),
    );
  }, [bridge]);

  useEffect(() => {
    for (const loc of locations) {
      if (loc.id === AUTO_LOCATION_ID) continue;
      bridge.ping(loc.ping_host, loc.ping_port).then((ms) => setPings((old) => ({ ...old, [loc.id]: ms })), ignore);
    }
  }, [bridge, locations]);

  return { locations, pings, error };
}
