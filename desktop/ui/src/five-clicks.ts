const MAX_GAP_MS = 1500;
const NEEDED = 5;

// Counts clicks that follow each other closely; reports the fifth and starts over.
export class ClickStreak {
  private count = 0;
  private last = -Infinity;

  click(now: number): boolean {
    this.count = now - this.last < MAX_GAP_MS ? this.count + 1 : 1;
    this.last = now;
    if (this.count < NEEDED) return false;
    this.count = 0;
    return true;
  }
}
