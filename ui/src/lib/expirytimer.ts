// One pending expiry per owner. setTimeout cannot wait longer than 2^31 - 1 ms
// (about 24.8 days) and fires at once beyond that, so long waits go in steps.
const LONGEST_WAIT_MS = 2_147_483_647;

export class ExpiryTimer {
  private handle: ReturnType<typeof setTimeout> | null = null;

  get pending(): boolean {
    return this.handle !== null;
  }

  /** Replaces any pending expiry: `fire` runs once `at` (epoch ms) has come. */
  start(at: number, fire: () => void): void {
    this.cancel();
    const wait = () => {
      const left = at - Date.now();
      if (left <= 0) {
        this.handle = null;
        fire();
        return;
      }
      this.handle = setTimeout(wait, Math.min(left, LONGEST_WAIT_MS));
    };
    this.handle = setTimeout(wait, Math.min(at - Date.now(), LONGEST_WAIT_MS));
  }

  cancel(): void {
    if (this.handle !== null) clearTimeout(this.handle);
    this.handle = null;
  }
}
