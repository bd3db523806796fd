import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "../support/fakehost";

// Each test gets fresh module state: the loading screen and appState live for one page load.
async function load() {
  vi.resetModules();
  const controller = await import("../../src/lib/loadingcontroller");
  const { loadingScreen: loadingScreenOptions, updateLoadingScreen } =
    await import("../../src/stores/loadingscreen.svelte");
  const { appState } = await import("../../src/stores/appstate.svelte");
  const { encryptedSettingStorage } =
    await import("../../src/utils/localstorage");
  const { page } = await import("../../src/utils/page");
  const reload = vi.spyOn(page, "reload").mockImplementation(() => undefined);
  return {
    ...controller,
    updateLoadingScreen,
    loadingScreenOptions,
    appState,
    encryptedSettingStorage,
    reload,
  };
}

let fakeHost: FakeHost;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  fakeHost = installFakeHost();
});
afterEach(() => {
  fakeHost.remove();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("updateLoadingScreen", () => {
  it.each([
    [
      "no fields",
      {},
      { progress: 0, errorIcon: "", showProgress: true, text: "" },
      null,
    ],
    ["progress 30", { progress: 30 }, { progress: 30, errorIcon: "" }, null],
    ["progress 0 is ignored", { progress: 0 }, { progress: 0 }, null],
    [
      "unauthorizeddevice keeps the text, ignores progress",
      { error: "unauthorizeddevice", text: "abcdef0", progress: 50 },
      {
        errorIcon: "unauthorizeddevice",
        text: "abcdef0",
        showProgress: false,
        progress: 0,
      },
      "loading_error_unauthorizeddevice",
    ],
    [
      "tokenerror keeps the text",
      { error: "tokenerror", text: "Hiba." },
      { errorIcon: "tokenerror", text: "Hiba.", showProgress: false },
      "loading_error_token",
    ],
    [
      "nowifi drops the text",
      { error: "nowifi", text: "ignored" },
      { errorIcon: "nowifi", text: "", showProgress: false },
      "loading_error_nowifi",
    ],
    [
      "exclamationmark drops the text",
      { error: "exclamationmark", text: "ignored" },
      { errorIcon: "exclamationmark", text: "" },
      "loading_error_exclamationmark",
    ],
  ] as const)("%s", async (_name, options, expected, reason) => {
    const { updateLoadingScreen, loadingScreenOptions } = await load();
    updateLoadingScreen({ ...options });
    expect(loadingScreenOptions).toMatchObject(expected);
    const checkCalls = fakeHost.calls.filter(
      (c) => c.name === "set_heartbeat_check_active",
    );
    expect(checkCalls).toEqual(
      reason
        ? [
            {
              name: "set_heartbeat_check_active",
              args: { active: false, reason },
            },
          ]
        : [],
    );
  });

  it("runs 90 → 100 → fade-out and then allows view switching", async () => {
    const { updateLoadingScreen, loadingScreenOptions, appState } =
      await load();
    updateLoadingScreen({ progress: 90 });
    expect(loadingScreenOptions.progress).toBe(90);
    await vi.advanceTimersByTimeAsync(1000);
    expect(loadingScreenOptions.progress).toBe(100);
    expect(appState.enableViewSwitching).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(appState.enableViewSwitching).toBe(true);
    expect(loadingScreenOptions.screenOpacity).toBe(0);
    expect(loadingScreenOptions.screenDisplay).toBe("flex");
    await vi.advanceTimersByTimeAsync(500);
    expect(loadingScreenOptions).toMatchObject({
      screenOpacity: 1,
      screenDisplay: "none",
    });
  });

  it("turns progress 90 into exclamationmark under a kill switch without announcement", async () => {
    const {
      updateLoadingScreen,
      loadingScreenOptions,
      appState,
      encryptedSettingStorage,
    } = await load();
    encryptedSettingStorage.set(
      "e-settings",
      JSON.stringify({
        killSwitch: { activated: true, showAnnouncement: false },
      }),
    );
    appState.killSwitch = "blank";
    updateLoadingScreen({ progress: 90 });
    expect(loadingScreenOptions.errorIcon).toBe("exclamationmark");
    await vi.advanceTimersByTimeAsync(5000);
    expect(loadingScreenOptions.screenDisplay).toBe("flex");
    expect(appState.enableViewSwitching).toBe(false);
  });

  it("does not call the host when the bridge is absent", async () => {
    fakeHost.remove();
    const { updateLoadingScreen, loadingScreenOptions } = await load();
    updateLoadingScreen({ error: "tokenerror", text: "t" });
    expect(loadingScreenOptions.errorIcon).toBe("tokenerror");
    expect(fakeHost.calls).toEqual([]);
  });
});

describe("auto-fix reload", () => {
  it("counts reloads over separate episodes and hard-reloads on the fourth", async () => {
    for (const [episode, before, after] of [
      [1, null, "1"],
      [2, "1", "2"],
      [3, "2", "3"],
      [4, "3", null],
      [5, null, "1"],
    ] as const) {
      const { updateLoadingScreen, reload } = await load();
      fakeHost.calls.length = 0;
      expect(
        localStorage.getItem("autoFixReloadCount"),
        `episode ${episode}`,
      ).toBe(before);
      updateLoadingScreen({ error: "exclamationmark" });
      await vi.advanceTimersByTimeAsync(149_999);
      expect(reload).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(reload).toHaveBeenCalledTimes(1);
      expect(
        localStorage.getItem("autoFixReloadCount"),
        `episode ${episode}`,
      ).toBe(after);
      const cleared = fakeHost.calls.some(
        (c) => c.name === "webview.clearAllBrowsingData",
      );
      expect(cleared, `episode ${episode}`).toBe(episode === 4);
    }
  });
});

describe("connectivity probe", () => {
  function probeFetch(behaviour: "answer" | "fail" | "slow") {
    return vi.fn((_url: string, init?: RequestInit) => {
      if (behaviour === "answer")
        return Promise.resolve(new Response(null, { status: 204 }));
      if (behaviour === "fail")
        return Promise.reject(new TypeError("Failed to fetch"));
      return new Promise<Response>((resolve, reject) => {
        init?.signal?.addEventListener("abort", () =>
          reject(new DOMException("aborted", "AbortError")),
        );
        setTimeout(() => resolve(new Response(null, { status: 204 })), 2500);
      });
    });
  }

  it.each([
    ["answer", true],
    ["fail", false],
    ["slow", false],
  ] as const)(
    "a probe that gets %s reports online=%s",
    async (behaviour, online) => {
      const { runConnectionCheck } = await load();
      const fetchMock = probeFetch(behaviour);
      vi.stubGlobal("fetch", fetchMock);
      const result = runConnectionCheck("http://127.0.0.1:18790/generate_204");
      await vi.advanceTimersByTimeAsync(2000);
      expect(await result).toBe(online);
      expect(fetchMock.mock.calls[0]?.[1]).toMatchObject({
        mode: "no-cors",
        cache: "no-store",
      });
    },
  );

  it("probes every 30 s while nowifi is shown and reloads on the first answer", async () => {
    const { updateLoadingScreen, reload } = await load();
    const fetchMock = vi
      .fn()
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValue(new Response(null, { status: 204 }));
    vi.stubGlobal("fetch", fetchMock);
    updateLoadingScreen({ error: "nowifi" });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fetchMock).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(reload).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(90_000);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
