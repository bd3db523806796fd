import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fetchWithRetry } from "../../src/lib/retryfetch";

describe("fetchWithRetry", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("waits 1, 2, 4 and 8 s between five failed attempts and raises the last error", async () => {
    const attemptTimes: number[] = [];
    const fetchMock = vi.fn(async () => {
      attemptTimes.push(Date.now());
      throw new TypeError(`Failed to fetch #${attemptTimes.length}`);
    });
    vi.stubGlobal("fetch", fetchMock);
    const start = Date.now();
    const result = fetchWithRetry("http://127.0.0.1:1/live/auth", {}, 5);
    const settled = expect(result).rejects.toThrow("Failed to fetch #5");
    await vi.runAllTimersAsync();
    await settled;
    expect(attemptTimes.map((t) => t - start)).toEqual([
      0, 1000, 3000, 7000, 15000,
    ]);
    // No wait after the last attempt: nothing is left on the clock.
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([500, 401, 404])(
    "returns a %i answer at once without retrying",
    async (status) => {
      const fetchMock = vi.fn(async () => new Response("x", { status }));
      vi.stubGlobal("fetch", fetchMock);
      const response = await fetchWithRetry("http://127.0.0.1:1/", {}, 5);
      expect(response.status).toBe(status);
      expect(fetchMock).toHaveBeenCalledTimes(1);
    },
  );

  it("makes one attempt by default and passes method and headers through", async () => {
    const fetchMock = vi.fn(
      async (_url: string, _init?: RequestInit): Promise<Response> => {
        throw new TypeError("Failed to fetch");
      },
    );
    vi.stubGlobal("fetch", fetchMock);
    const init = { method: "GET", headers: { Authorization: "k" } };
    await expect(fetchWithRetry("http://127.0.0.1:1/", init)).rejects.toThrow(
      "Failed to fetch",
    );
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0]?.[1]).toBe(init);
  });

  it("returns the answer of a later attempt after earlier failures", async () => {
    const fetchMock = vi
      .fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValueOnce(new Response("ok", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const result = fetchWithRetry("http://127.0.0.1:1/", {}, 3);
    await vi.advanceTimersByTimeAsync(1000);
    expect((await result).status).toBe(200);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
