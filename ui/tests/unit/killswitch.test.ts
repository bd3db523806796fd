import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import { killSwitchPage } from "../../src/lib/settingshandler";

describe("the maintenance screen", () => {
  afterEach(() => document.body.replaceChildren());

  it("is shown once, however many snapshots keep the switch on", () => {
    document.body.innerHTML = '<div id="app"><p>display</p></div>';
    killSwitchPage.showMaintenanceScreen();
    flushSync();
    const first = document.querySelector(".killswitch-overlay-container");
    expect(first).not.toBeNull();
    expect(document.getElementById("app")).toBeNull();

    killSwitchPage.showMaintenanceScreen();
    killSwitchPage.showMaintenanceScreen();
    flushSync();
    const screens = document.querySelectorAll(".killswitch-overlay-container");
    expect(screens).toHaveLength(1);
    expect(screens[0]).toBe(first);
  });

  it("comes back when something else has replaced the page since", () => {
    killSwitchPage.showMaintenanceScreen();
    document.body.replaceChildren();
    killSwitchPage.showMaintenanceScreen();
    flushSync();
    expect(
      document.querySelectorAll(".killswitch-overlay-container"),
    ).toHaveLength(1);
  });
});
