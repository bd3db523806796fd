import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LoadingErrorKind } from "../../src/lib/types";
import { installFakeHost, type FakeHost } from "../support/fakehost";

// Each test gets fresh module state: the loading screen lives for one page load.
async function load() {
  vi.resetModules();
  const { loadingScreen } =
    await import("../../src/stores/loadingscreen.svelte");
  return {
    showLoadingError: (kind: LoadingErrorKind, text?: string) =>
      loadingScreen.showError(kind, text),
    fadeOutLoadingScreen: () => loadingScreen.fadeOut(),
    loadingScreenOptions: loadingScreen,
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the loading-screen state", () => {
  it.each([
    ["unauthorizeddevice", "abcdef0", "abcdef0"],
    ["tokenerror", "Hiba.", "Hiba."],
    ["tokenerror", undefined, ""],
    ["nowifi", "ignored", ""],
    ["exclamationmark", "ignored", ""],
  ] as const)("%s with text %s shows %j", async (kind, text, shown) => {
    const { showLoadingError, loadingScreenOptions } = await load();
    showLoadingError(kind, text);
    expect(loadingScreenOptions).toMatchObject({
      errorIcon: kind,
      text: shown,
      showProgress: false,
      progress: 0,
    });
  });

  it("ignores a hide request while an error is shown", async () => {
    const { showLoadingError, fadeOutLoadingScreen, loadingScreenOptions } =
      await load();
    showLoadingError("tokenerror", "t");
    fadeOutLoadingScreen();
    await vi.advanceTimersByTimeAsync(1000);
    expect(loadingScreenOptions).toMatchObject({
      screenOpacity: 1,
      screenDisplay: "flex",
      text: "t",
    });
  });

  it("brings a faded-out overlay back for an error", async () => {
    const { showLoadingError, fadeOutLoadingScreen, loadingScreenOptions } =
      await load();
    fadeOutLoadingScreen();
    await vi.advanceTimersByTimeAsync(500);
    expect(loadingScreenOptions.screenDisplay).toBe("none");
    showLoadingError("unauthorizeddevice", "abc");
    expect(loadingScreenOptions.screenDisplay).toBe("flex");
  });

  it("keeps an error that arrives during the fade-out visible", async () => {
    const { showLoadingError, fadeOutLoadingScreen, loadingScreenOptions } =
      await load();
    fadeOutLoadingScreen();
    await vi.advanceTimersByTimeAsync(200);
    showLoadingError("exclamationmark");
    await vi.advanceTimersByTimeAsync(1000);
    expect(loadingScreenOptions).toMatchObject({
      screenOpacity: 1,
      screenDisplay: "flex",
      errorIcon: "exclamationmark",
    });
  });

  it("only holds state: an error neither reloads nor talks to the host", async () => {
    const fakeHost: FakeHost = installFakeHost();
    try {
      const { showLoadingError } = await load();
      const { page } = await import("../../src/utils/page");
      const reload = vi
        .spyOn(page, "reload")
        .mockImplementation(() => undefined);
      showLoadingError("exclamationmark");
      showLoadingError("nowifi");
      expect(vi.getTimerCount()).toBe(0);
      expect(reload).not.toHaveBeenCalled();
      expect(fakeHost.calls).toEqual([]);
    } finally {
      fakeHost.remove();
    }
  });
});
