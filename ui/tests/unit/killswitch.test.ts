import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import defaults from "../../src/utils/remote_config_defaults.json";
import { installFakeHost, type FakeHost } from "../support/fakehost";

vi.mock("../../src/utils/firebase", () => ({
  fireAuth: {},
  fireDB: {},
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
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const { default: App } = await import("../../src/App.svelte");
const { updateSettings } = await import("../../src/lib/settingshandler");
const { appState } = await import("../../src/stores/appstate.svelte");
const { page } = await import("../../src/utils/page");

let host: FakeHost;
let app: ReturnType<typeof mount> | null = null;

const killSwitch = (showAnnouncement: boolean) => ({
  killSwitch: { activated: true, showAnnouncement },
});
const maintenanceScreens = () =>
  document.querySelectorAll(".killswitch-overlay-container");
const loadingScreen = () => document.getElementById("loading-screen");
const display = () => document.querySelector('[data-view="infotainment"]');
const shown = (element: Element | null) =>
  element !== null && element.closest("[hidden]") === null;
const heartbeats = () => host.calls.filter((c) => c.name === "heartbeat");

/** Mounts the page as main.ts does and lets the (stand-in) start-up finish. */
async function openPage(): Promise<void> {
  app = mount(App, { target: document.body });
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
  expect(shown(display())).toBe(true);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  appState.killSwitch = "off";
  host = installFakeHost();
  vi.spyOn(page, "reload").mockImplementation(() => undefined);
});
afterEach(() => {
  if (app) void unmount(app);
  app = null;
  host.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

describe("the kill switch on the page", () => {
  it("shows one maintenance screen instead of the page, however many snapshots keep it on", async () => {
    await openPage();
    updateSettings(killSwitch(true), appState);
    flushSync();
    const first = maintenanceScreens()[0];
    expect(first).toBeDefined();
    expect(loadingScreen()).toBeNull();
    expect(shown(display())).toBe(false);

    updateSettings(killSwitch(true), appState);
    updateSettings(killSwitch(true), appState);
    flushSync();
    expect(maintenanceScreens()).toHaveLength(1);
    expect(maintenanceScreens()[0]).toBe(first);
  });

  it("leaves only the loading screen without the announcement", async () => {
    await openPage();
    updateSettings(killSwitch(false), appState);
    flushSync();
    expect(maintenanceScreens()).toHaveLength(0);
    expect(shown(loadingScreen())).toBe(true);
    expect(shown(display())).toBe(false);
  });

  it("puts the maintenance screen over a blanked page", async () => {
    await openPage();
    updateSettings(killSwitch(false), appState);
    flushSync();
    updateSettings(killSwitch(true), appState);
    flushSync();
    expect(maintenanceScreens()).toHaveLength(1);
    expect(loadingScreen()).toBeNull();
    expect(shown(display())).toBe(false);
  });

  it("keeps the hidden display ticking: the host still gets its heartbeats", async () => {
    await openPage();
    updateSettings(killSwitch(true), appState);
    flushSync();
    const before = heartbeats().length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(heartbeats().length - before).toBe(3);
    expect(host.calls).not.toContainEqual({
      name: "set_heartbeat_check_active",
      args: { active: false, reason: "infotainment_unload" },
    });
  });
});
