function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// Hours are not capped: 100 hours read 100:00:00.
export function formatUptime(totalSeconds: number): string {
  const whole = Math.max(0, Math.floor(totalSeconds || 0));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  return [hours, minutes, whole % 60].map(twoDigits).join(':');
}
