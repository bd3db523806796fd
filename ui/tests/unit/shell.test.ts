import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  filterBreadcrumb,
  tracePropagationTargets,
} from "../../src/utils/crashreport";
import { heartbeat } from "../../src/utils/heartbeat";
import { setFullscreen } from "../../src/utils/fullscreen";
import { handleKey, type KeyActions } from "../../src/lib/keys";
import { appState } from "../../src/stores/appstate.svelte";
import { PAGE_NOTE_MS, pageNote } from "../../src/stores/pagenote.svelte";
import { page } from "../../src/utils/page";
import { installFakeHost, type FakeHost } from "../support/fakehost";

describe("crash-report breadcrumbs", () => {
  it.each([
    [{ category: "fetch", data: { url: "ipc://localhost/heartbeat" } }, false],
    [{ category: "fetch", data: { url: "ipc://localhost/get_hwid" } }, true],
    [{ category: "xhr", data: { url: "ipc://localhost/heartbeat" } }, true],
    [{ category: "console", message: "x" }, true],
  ])("%o kept: %s", (breadcrumb, kept) => {
    expect(filterBreadcrumb(breadcrumb)).toBe(kept ? breadcrumb : null);
  });

  it("propagates traces to localhost and the management server only", () => {
    const [local, server] = tracePropagationTargets(
      "https://mgmt.example.test",
    );
    expect(local).toBe("localhost");
    expect((server as RegExp).test("https://mgmt.example.test/live/auth")).toBe(
      true,
    );
    expect(
      (server as RegExp).test("https://other.test/?https://mgmt.example.test"),
    ).toBe(false);
  });
});

describe("with a host bridge", () => {
  let fakeHost: FakeHost;
  beforeEach(() => {
    fakeHost = installFakeHost();
  });
  afterEach(() => {
    fakeHost.remove();
    vi.restoreAllMocks();
  });

  it("logs a failed heartbeat and goes on", async () => {
    fakeHost.remove();
    fakeHost = installFakeHost({
      heartbeat: () => {
        throw new Error("gone");
      },
    });
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    expect(() => heartbeat()).not.toThrow();
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith(
        "[HEARTBEAT] Error sending heartbeat:",
        expect.any(Error),
      ),
    );
  });

  it.each([
    [
      "production start",
      "on",
      false,
      false,
      [
        "get_is_dev",
        "window.setFullscreen",
        "window.setCursorVisible",
        "window.setFocus",
      ],
      [true, false],
    ],
    ["development build start", "on", false, true, ["get_is_dev"], []],
    [
      "F11 in a development build",
      "toggle",
      true,
      true,
      [
        "window.isFullscreen",
        "window.setFullscreen",
        "window.setCursorVisible",
        "window.setFocus",
      ],
      [true, false],
    ],
  ] as const)(
    "full screen: %s",
    async (_name, wish, userRequested, isDev, names, values) => {
      fakeHost.remove();
      fakeHost = installFakeHost({ get_is_dev: () => isDev });
      await setFullscreen(wish, userRequested);
      expect(fakeHost.calls.map((c) => c.name)).toEqual(names);
      expect(
        fakeHost.calls
          .filter(
            (c) => c.name.startsWith("window.set") && c.args !== undefined,
          )
          .map((c) => c.args),
      ).toEqual(values);
    },
  );

  it("F11 toggles back out of full screen and shows the cursor", async () => {
    await setFullscreen("on", true);
    fakeHost.calls.length = 0;
    await setFullscreen("toggle", true);
    expect(fakeHost.calls).toEqual([
      { name: "window.isFullscreen" },
      { name: "window.setFullscreen", args: false },
      { name: "window.setCursorVisible", args: true },
    ]);
  });
});

describe("without a host bridge", () => {
  it("sends no heartbeat and logs nothing", () => {
    const log = vi.spyOn(console, "error");
    heartbeat();
    expect(log).not.toHaveBeenCalled();
  });

  it("does not ask for full screen on start", async () => {
    const request = vi.fn();
    document.documentElement.requestFullscreen = request;
    await setFullscreen("on", false);
    expect(request).not.toHaveBeenCalled();
  });
});

describe("keys", () => {
  afterEach(() => vi.restoreAllMocks());

  // What App gives handleKey: the page's flags and note.
  const actions = (switchView: () => void): KeyActions => ({
    switchView,
    canSwitchView: () => appState.enableViewSwitching,
    note: pageNote,
  });

  it("F2 switches views only once view switching is enabled", () => {
    const switchView = vi.fn();
    appState.enableViewSwitching = false;
    expect(handleKey("F2", actions(switchView))).toBe(false);
    expect(switchView).not.toHaveBeenCalled();
    appState.enableViewSwitching = true;
    expect(handleKey("f2", actions(switchView))).toBe(true);
    expect(switchView).toHaveBeenCalledTimes(1);
  });

  it.each(["F5", "f5"])("%s reloads the page", (key) => {
    const reload = vi.spyOn(page, "reload").mockImplementation(() => undefined);
    expect(handleKey(key, actions(vi.fn()))).toBe(true);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("F1 shows the developer contact in the page, without a browser dialog, until a key or its time closes it", () => {
    vi.useFakeTimers();
    const alert = vi.fn();
    vi.stubGlobal("alert", alert);
    try {
      const contact = "Fejlesztői e-mail cím: dev@ervalda.test";
      expect(handleKey("F1", actions(vi.fn()))).toBe(true);
      expect(pageNote.text).toBe(contact);
      // Another key closes it, whether or not the key does anything else.
      handleKey("a", actions(vi.fn()));
      expect(pageNote.text).toBe("");

      handleKey("F1", actions(vi.fn()));
      vi.advanceTimersByTime(PAGE_NOTE_MS - 1000);
      // F1 again shows it for the full time from now.
      handleKey("F1", actions(vi.fn()));
      vi.advanceTimersByTime(PAGE_NOTE_MS - 1);
      expect(pageNote.text).toBe(contact);
      vi.advanceTimersByTime(1);
      expect(pageNote.text).toBe("");
      expect(alert).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it.each(["Home", "PageUp", "PageDown"])(
    "%s moves the caret in a text field instead of zooming",
    (key) => {
      const before = document.documentElement.style.zoom;
      expect(handleKey(key, actions(vi.fn()), true)).toBe(false);
      expect(document.documentElement.style.zoom).toBe(before);
    },
  );

  it.each(["a", "Escape", "F3", "Enter", undefined])(
    "%s has no effect",
    (key) => {
      const reload = vi
        .spyOn(page, "reload")
        .mockImplementation(() => undefined);
      expect(handleKey(key as string, actions(vi.fn()))).toBe(false);
      expect(reload).not.toHaveBeenCalled();
    },
  );
});
