const KEY = 'corvane_advanced';

// The only thing the page keeps itself; an unusable storage simply means "hidden".
export function readAdvanced(storage: () => Storage): boolean {
  try {
    return storage().getItem(KEY) === '1';
  } catch {
    return false;
  }
}

export function writeAdvanced(storage: () => Storage, shown: boolean): void {
  try {
    storage().setItem(KEY, shown ? '1' : '0');
  } catch {
    // Storage may be full or switched off; the flag then lasts for this page only.
  }
}
