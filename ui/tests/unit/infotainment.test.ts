import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import {
  Timestamp,
  type DocumentSnapshot,
  type QuerySnapshot,
} from "firebase/firestore";
import defaults from "../../src/utils/remote_config_defaults.json";
import { installFakeHost, type FakeHost } from "../support/fakehost";

const remote = vi.hoisted(() => ({}) as Record<string, string>);
vi.mock("../../src/utils/firebase", () => ({
  remoteString: (key: string) => {
    if (key === "theme" && remote["theme"] === undefined)
      throw new Error("Remote Config is not available");
    return remote[key] ?? "";
  },
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));
vi.mock("../../src/utils/sanitize", () => ({
  sanitizeHtml: (html: string) => {
    if (html.includes("boom")) throw new Error("cannot draw");
    return html;
  },
}));
vi.mock(import("../../src/stores/loadingscreen.svelte"), async (original) => ({
  ...(await original()),
  updateLoadingScreen: vi.fn(),
}));

const { default: Infotainment } = await import("../../src/Infotainment.svelte");
const { updateLoadingScreen } =
  await import("../../src/stores/loadingscreen.svelte");
const { reportError } = await import("../../src/utils/crashreport");
const { statusStore } = await import("../../src/stores/status.svelte");
const { informationsStore } =
  await import("../../src/stores/informations.svelte");
const { liveStore } = await import("../../src/stores/live.svelte");

let host: FakeHost;
let view: ReturnType<typeof mount> | null = null;

function show(): void {
  view = mount(Infotainment, { target: document.body });
  flushSync();
}
const calls = (name: string) => host.calls.filter((c) => c.name === name);

beforeEach(() => {
  // A Monday, 9:30: lesson 2.
  vi.useFakeTimers({ now: new Date(2026, 11, 14, 9, 30, 0) });
  Object.assign(remote, defaults);
  statusStore.reset();
  host = installFakeHost();
  vi.mocked(updateLoadingScreen).mockClear();
  vi.mocked(reportError).mockClear();
});
afterEach(() => {
  if (view) unmount(view);
  view = null;
  host.remove();
  informationsStore.reset();
  liveStore.stop();
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("the information display view", () => {
  it("switches the watchdog on, ticks every second, reports 90 after a second and switches off on unmount", () => {
    show();
    expect(calls("set_heartbeat_check_active")).toEqual([
      {
        name: "set_heartbeat_check_active",
        args: { active: true, reason: "infotainment_load" },
      },
    ]);
    expect(calls("heartbeat")).toHaveLength(1);
    expect(document.querySelector(".status-text")?.textContent).toBe(
      "Jelenleg a(z) 2. tanítási óra van, még: 24:59",
    );

    vi.advanceTimersByTime(999);
    expect(updateLoadingScreen).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(updateLoadingScreen).toHaveBeenCalledWith({ progress: 90 });
    vi.advanceTimersByTime(4000);
    expect(calls("heartbeat")).toHaveLength(6);
    flushSync();
    expect(document.querySelector(".status-text")?.textContent).toBe(
      "Jelenleg a(z) 2. tanítási óra van, még: 24:54",
    );

    unmount(view!);
    view = null;
    vi.advanceTimersByTime(5000);
    expect(calls("heartbeat")).toHaveLength(6);
    expect(calls("set_heartbeat_check_active").at(-1)).toEqual({
      name: "set_heartbeat_check_active",
      args: { active: false, reason: "infotainment_unload" },
    });
  });

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["sepia", "light"],
  ])("takes the theme %s as %s", (theme, shown) => {
    remote["theme"] = theme;
    show();
    expect(document.querySelector("main")?.getAttribute("data-theme")).toBe(
      shown,
    );
  });

  it("turns a failed mount into the exclamation-mark error", () => {
    delete remote["theme"];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    show();
    expect(error).toHaveBeenCalledWith(
      "[INIT] An unknown error happened during infotainment load:",
      expect.any(Error),
    );
    expect(reportError).toHaveBeenCalledTimes(1);
    expect(updateLoadingScreen).toHaveBeenCalledWith({
      error: "exclamationmark",
    });
    error.mockRestore();
  });

  it("leaves out a widget that fails to draw, keeps the rest and tries it again later", () => {
    // The notice n1 and a broadcast, as their listeners deliver them.
    const notice = (content: string) =>
      ({
        docChanges: () => [
          {
            type: "added",
            doc: {
              id: "n1",
              data: () => ({ title: "Hirdetmény", description: content }),
            },
          },
        ],
        metadata: { fromCache: false },
      }) as unknown as QuerySnapshot;
    informationsStore.snapshotHandler(notice("boom"));
    liveStore.snapshotHandler({
      exists: () => true,
      ref: {},
      data: () => ({
        content: "Élő adás",
        expireOn: Timestamp.fromMillis(Date.now() + 3_600_000),
      }),
    } as unknown as DocumentSnapshot);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    show();
    expect(document.querySelector(".informations-widget")).toBeNull();
    expect(document.querySelector(".live-content")?.textContent).toBe(
      "Élő adás",
    );
    expect(reportError).toHaveBeenCalledWith(expect.any(Error), {
      widget: "informations",
    });
    vi.advanceTimersByTime(3000);
    expect(calls("heartbeat")).toHaveLength(4);

    informationsStore.snapshotHandler(notice("rendben"));
    vi.advanceTimersByTime(30_000);
    flushSync();
    expect(
      document.querySelector(".informations-widget .value")?.textContent,
    ).toBe("rendben");
    error.mockRestore();
  });
});
