import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  InsecureRequestError,
  managementFetch,
} from "../../src/lib/managementfetch";
import {
  REQUEST_TIME_LIMIT_MS,
  RequestTimeoutError,
} from "../../src/lib/retryfetch";

const SERVER = {
  managementBaseUrl: "http://127.0.0.1:18790",
  managementKey: "k".repeat(32),
};
const DEVICE_ID = "d".repeat(64);

describe("managementFetch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    ["svelte-auth", "/live/auth", "Talvane (WebView;?client=svelte-auth)"],
    ["svelte", "/updates/spa", "Talvane (WebView;?client=svelte)"],
  ] as const)(
    "sends the %s client's GET with exactly the device headers",
    async (client, path, userAgent) => {
      const fetchMock = vi.fn(
        async (_url: string, _init?: RequestInit) =>
          new Response("{}", { status: 200 }),
      );
      vi.stubGlobal("fetch", fetchMock);
      const response = await managementFetch(
        SERVER,
        path,
        client,
        DEVICE_ID,
        1,
      );
      expect(response.status).toBe(200);
      expect(fetchMock).toHaveBeenCalledTimes(1);
      const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
      expect(url).toBe(`http://127.0.0.1:18790${path}`);
      expect(init).toEqual({
        method: "GET",
        headers: {
          "User-Agent": userAgent,
          Authorization: "k".repeat(32),
          "X-Talvane-Device-Id": DEVICE_ID,
        },
        redirect: "manual",
        signal: expect.any(AbortSignal),
      });
    },
  );

  it("makes the given number of attempts when no answer comes", async () => {
    const fetchMock = vi.fn(async () => {
      throw new TypeError(`Failed to fetch #${fetchMock.mock.calls.length}`);
    });
    vi.stubGlobal("fetch", fetchMock);
    const result = managementFetch(SERVER, "/updates/spa", "svelte", "x", 3);
    const settled = expect(result).rejects.toThrow("Failed to fetch #3");
    await vi.runAllTimersAsync();
    await settled;
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  it("gives up on an attempt at the request time limit", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(
        (_url: string, init?: RequestInit) =>
          new Promise<Response>((_resolve, reject) =>
            init?.signal?.addEventListener("abort", () =>
              reject(init.signal?.reason),
            ),
          ),
      ),
    );
    let finished = false;
    const outcome = managementFetch(SERVER, "/live/auth", "svelte-auth", "x", 1)
      .then(
        () => "answered",
        (error: unknown) => error,
      )
      .finally(() => (finished = true));
    await vi.advanceTimersByTimeAsync(REQUEST_TIME_LIMIT_MS - 1);
    expect(finished).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBeInstanceOf(RequestTimeoutError);
  });

  it("sends nothing over plain HTTP to another machine", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    await expect(
      managementFetch(
        { ...SERVER, managementBaseUrl: "http://mgmt.school.example" },
        "/live/auth",
        "svelte-auth",
        DEVICE_ID,
        3,
      ),
    ).rejects.toThrow(InsecureRequestError);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ["a browser's opaque redirect", { type: "opaqueredirect", status: 0 }],
    ["a redirect as it is", { type: "basic", status: 307 }],
  ])("refuses %s instead of following it", async (_name, answer) => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => answer as Response),
    );
    await expect(
      managementFetch(SERVER, "/live/auth", "svelte-auth", DEVICE_ID, 1),
    ).rejects.toThrow(/redirect, which is not followed/);
  });
});
