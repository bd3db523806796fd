import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createServer, type Server, type Socket } from "node:net";
import type { AddressInfo } from "node:net";
import { fetchWithRetry, RequestTimeoutError } from "../../src/lib/retryfetch";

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
    expect(fetchMock.mock.calls[0]?.[1]).toMatchObject(init);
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

describe("fetchWithRetry against a server that never finishes", () => {
  let server: Server;
  const sockets: Socket[] = [];
  let url = "";
  let connections = 0;

  async function listen(onConnection: (socket: Socket) => void) {
    server = createServer((socket) => {
      connections++;
      sockets.push(socket);
      onConnection(socket);
    });
    await new Promise<void>((resolve) =>
      server.listen(0, "127.0.0.1", resolve),
    );
    url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/live/auth`;
  }
  afterEach(async () => {
    for (const socket of sockets.splice(0)) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
    connections = 0;
  });

  it("gives up on an accepted request that is never answered, once per attempt", async () => {
    await listen(() => undefined);
    const error = await fetchWithRetry(url, {}, 2, 200).catch((e) => e);
    expect(error).toBeInstanceOf(RequestTimeoutError);
    expect(error.message).toBe(`No answer from ${url} within 0.2 s`);
    expect(connections).toBe(2);
  });

  it("fails a body that stops half-way at the same limit", async () => {
    await listen((socket) =>
      socket.write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
      ),
    );
    const response = await fetchWithRetry(url, {}, 1, 300);
    expect(response.status).toBe(200);
    await expect(response.json()).rejects.toBeInstanceOf(RequestTimeoutError);
  });
});
