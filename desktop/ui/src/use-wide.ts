import { useEffect, useState } from 'preact/hooks';

export const WIDE_MIN_PX = 960;

export function useWide(win: Window): boolean {
  const [wide, setWide] = useState(() => win.innerWidth >= WIDE_MIN_PX);
  useEffect(() => {
    const update = () => setWide(win.innerWidth >= WIDE_MIN_PX);
    win.addEventListener('resize', update);
    return () => win.removeEventListener('resize', update);
  }, [win]);
  return wide;
}
