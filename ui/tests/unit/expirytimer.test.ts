import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ExpiryTimer } from "../../src/lib/expirytimer";

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => vi.useRealTimers());

describe("ExpiryTimer", () => {
  it("fires once at its time, and a new start replaces the pending one", () => {
    const timer = new ExpiryTimer();
    const first = vi.fn();
    const second = vi.fn();
    timer.start(5_000, first);
    vi.advanceTimersByTime(2_000);
    timer.start(10_000, second);
    vi.advanceTimersByTime(7_999);
    expect(first).not.toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(second).toHaveBeenCalledTimes(1);
    expect(timer.pending).toBe(false);
  });

  it("waits beyond the longest setTimeout delay instead of firing at once", () => {
    const timer = new ExpiryTimer();
    const fire = vi.fn();
    const thirtyDays = 30 * 24 * 3600_000;
    timer.start(thirtyDays, fire);
    vi.advanceTimersByTime(thirtyDays - 1);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
  });

  it("does nothing once cancelled", () => {
    const timer = new ExpiryTimer();
    const fire = vi.fn();
    timer.start(1_000, fire);
    timer.cancel();
    vi.advanceTimersByTime(5_000);
    expect(fire).not.toHaveBeenCalled();
  });
});
