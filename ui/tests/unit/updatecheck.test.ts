import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkForUpdates, decideUpdate } from "../../src/lib/updatecheck";
import {
  encryptedLocalStorage,
  encryptedSettingStorage,
} from "../../src/utils/localstorage";
import { installFakeHost, type FakeHost } from "../support/fakehost";

const pkg = (version: string, crab?: unknown) => ({
  version,
  url: "http://127.0.0.1:18790/spa.zip",
  sha256: "0".repeat(64),
  ...(crab === undefined ? {} : { min_protocol: { crab } }),
});

describe("decideUpdate", () => {
  it.each([
    ["equal version", "3.0.1", 2, pkg("3.0.1", 2), "latest"],
    ["older offered", "3.0.1", 2, pkg("3.0.0", 2), "latest"],
    ["newer offered", "3.0.1", 2, pkg("3.1.0", 2), "update"],
    ["protocol too high", "3.0.1", 2, pkg("3.1.0", 3), "incompatible"],
    [
      "protocol as text, too high",
      "3.0.1",
      2,
      pkg("3.1.0", "3"),
      "incompatible",
    ],
    ["protocol as text, fine", "3.0.1", 2, pkg("3.1.0", "2"), "update"],
    [
      "protocol text that is no number",
      "3.0.1",
      2,
      pkg("3.1.0", "crab"),
      "update",
    ],
    ["no crab", "3.0.1", 2, pkg("3.1.0"), "update"],
  ] as const)("%s", (_name, current, protocol, offered, expected) => {
    expect(decideUpdate(current, protocol, offered)).toBe(expected);
  });

  it("throws on a version that is not semantic", () => {
    expect(() => decideUpdate("3.0.1", 2, pkg("latest", 2))).toThrow(TypeError);
  });
});

describe("checkForUpdates", () => {
  let fakeHost: FakeHost;
  let fetchMock: ReturnType<typeof vi.fn>;

  function answer(body: unknown) {
    fetchMock = vi.fn(
      async () => new Response(JSON.stringify(body), { status: 200 }),
    );
    vi.stubGlobal("fetch", fetchMock);
  }
  const zipUpdates = () =>
    fakeHost.calls.filter((c) => c.name === "get_zip_update");

  beforeEach(() => {
    localStorage.clear();
    fakeHost = installFakeHost();
    encryptedLocalStorage.set("e-version", "3.0.1");
    encryptedSettingStorage.set(
      "e-settings",
      JSON.stringify({ enabledFeatures: { updatesInClient: true } }),
    );
  });
  afterEach(() => {
    fakeHost.remove();
    vi.unstubAllGlobals();
  });

  it("asks the server with the device id and installs a newer package", async () => {
    answer({ stable: pkg("3.2.0", 2) });
    await checkForUpdates();
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:18790/updates/spa");
    expect(init.headers).toMatchObject({
      "User-Agent": "Talvane (WebView;?client=svelte)",
      Authorization: "localstackkey0000000000000000000",
      "X-Talvane-Device-Id": "a".repeat(64),
    });
    expect(zipUpdates()).toEqual([
      {
        name: "get_zip_update",
        args: { url: "http://127.0.0.1:18790/spa.zip", sha256: "0".repeat(64) },
      },
    ]);
  });

  it.each([
    ["equal version", { stable: pkg("3.0.1", 2) }],
    ["protocol too high", { stable: pkg("9.0.0", 3) }],
    ["no stable package", {}],
    ["a version text that is not semantic", { stable: pkg("next", 2) }],
  ])("does not install on %s", async (_name, body) => {
    answer(body);
    await checkForUpdates();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(zipUpdates()).toEqual([]);
  });

  it.each([
    ["feature off", { enabledFeatures: { updatesInClient: false } }],
    ["feature flags absent", { killSwitch: { activated: false } }],
  ])("makes no request with the %s", async (_name, settingsCopy) => {
    encryptedSettingStorage.set("e-settings", JSON.stringify(settingsCopy));
    answer({ stable: pkg("3.2.0", 2) });
    await checkForUpdates();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("reports a failed installation instead of throwing", async () => {
    fakeHost.remove();
    fakeHost = installFakeHost({ get_zip_update: () => false });
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    answer({ stable: pkg("3.2.0", 2) });
    await expect(checkForUpdates()).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith(
      "[UPDATE] Failed to fetch updates.",
      expect.any(Error),
    );
    error.mockRestore();
  });
});

describe("update:completed", () => {
  let fakeHost: FakeHost;
  afterEach(() => {
    fakeHost.remove();
    vi.restoreAllMocks();
  });

  it("reloads on true only; a failed install stays on the page and is reported once", async () => {
    vi.resetModules();
    const { page } = await import("../../src/utils/page");
    const crashreport = await import("../../src/utils/crashreport");
    const { listenForInstalledUpdates } =
      await import("../../src/lib/updatecheck");
    const reload = vi.spyOn(page, "reload").mockImplementation(() => undefined);
    const report = vi
      .spyOn(crashreport, "reportError")
      .mockImplementation(() => undefined);
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    fakeHost = installFakeHost();
    listenForInstalledUpdates();
    await vi.waitFor(() =>
      expect(fakeHost.calls).toContainEqual({
        name: "listen:update:completed",
      }),
    );

    for (let i = 0; i < 3; i++) fakeHost.emit("update:completed", false);
    fakeHost.emit("update:completed", null);
    expect(reload).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith(
      "[UPDATE] The update was not installed; staying on the current page.",
      false,
    );
    expect(report).toHaveBeenCalledTimes(1);

    fakeHost.emit("update:completed", true);
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
