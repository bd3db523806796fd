// The page's views in jsdom: the management panel's idle timeout runs only
// while the panel is shown, and the overlay alert stands over every view.
// (Input that keeps the panel open needs real input: tests/e2e/management.)
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import { Timestamp, type DocumentSnapshot } from "firebase/firestore";
import defaults from "../../src/utils/remote_config_defaults.json";
import { installFakeHost, type FakeHost } from "../support/fakehost";

vi.mock("../../src/utils/firebase", () => ({
  fireAuth: {},
  fireDB: {},
  staffFirebase: () => ({ auth: {}, db: {} }),
  remoteConfig: null,
  remoteConfigOptional: true,
  devUserEmail: "",
  devUserPassword: "",
  remoteString: (key: string) =>
    (defaults as Record<string, string>)[key] ?? "",
}));
vi.mock("../../src/lib/startup", () => ({
  startUp: vi.fn(async () => "mounted"),
}));
vi.mock("../../src/lib/versioncheck", () => ({
  checkVersion: vi.fn(async () => "allowed"),
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const { default: App } = await import("../../src/App.svelte");
const { appState } = await import("../../src/stores/appstate.svelte");
const { overlayAlertStore } =
  await import("../../src/stores/overlayalert.svelte");

let host: FakeHost;
let app: ReturnType<typeof mount> | null = null;

const view = () =>
  document.querySelector("[data-view]")?.getAttribute("data-view");
const pressF2 = async () => {
  document.body.dispatchEvent(
    new KeyboardEvent("keydown", { key: "F2", bubbles: true }),
  );
  // The panel's code loads on first use.
  await vi.waitFor(() => {
    flushSync();
    expect(document.querySelector("[data-view]")).not.toBeNull();
  }, 15_000);
};
const seconds = async (count: number) => {
  await vi.advanceTimersByTimeAsync(count * 1000);
  flushSync();
};

beforeEach(async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  localStorage.clear();
  appState.enableViewSwitching = true;
  host = installFakeHost();
  app = mount(App, { target: document.body });
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
});
afterEach(() => {
  if (app) void unmount(app);
  app = null;
  overlayAlertStore.stop();
  host.remove();
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("the panel's idle timeout", () => {
  it("counts only while the panel is shown, from each entry afresh", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    await seconds(600);
    expect(view()).toBe("infotainment");

    await pressF2();
    expect(view()).toBe("management");
    await seconds(200);
    await pressF2();
    expect(view()).toBe("infotainment");
    await seconds(50);
    await pressF2();
    expect(view()).toBe("management");
    // The first entry's 300 s would be over now.
    await seconds(299);
    expect(view()).toBe("management");
    await seconds(1);
    expect(view()).toBe("infotainment");
    expect(log).toHaveBeenCalledWith(
      "[MANAGEMENT] No input for 300 s: back to the display",
    );
    // On the display nothing switches back.
    await seconds(900);
    expect(view()).toBe("infotainment");
    log.mockRestore();
  });
});

describe("the overlay alert on the page", () => {
  it("is the page's last element whichever view is shown", async () => {
    overlayAlertStore.snapshotHandler({
      exists: () => true,
      ref: {},
      data: () => ({
        content: "Tűzriadó!",
        backgroundColor: "#b00020",
        color: "#ffffff",
        icon: "flame",
        expireOn: Timestamp.fromMillis(Date.now() + 3_600_000),
      }),
    } as unknown as DocumentSnapshot);
    flushSync();
    for (const expected of ["infotainment", "management", "infotainment"]) {
      if (view() !== expected) await pressF2();
      expect(view()).toBe(expected);
      expect(document.querySelectorAll(".overlay-alert")).toHaveLength(1);
      expect(
        document.body.lastElementChild?.classList.contains("overlay-alert"),
      ).toBe(true);
    }
  });
});
