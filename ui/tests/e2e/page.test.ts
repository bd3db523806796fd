import {
  afterAll,
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
} from "vitest";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import inc from "semver/functions/inc";
import { version } from "../../package.json";
import { DIST } from "../support/browser";
import type { BrowserContext, Page } from "playwright-core";
import {
  hostStandIn,
  waitForDisplay,
  watchViewMount,
} from "../support/browser";
import { deviceToken } from "../support/emulators";
import {
  DEFAULT_CONFIGURATION,
  startPageFixture,
  type PageFixture,
} from "../support/page-fixture";

const DEVICE_ID = "c0ffee00".repeat(8);
const SCREENSHOTS =
  process.env.UI_SCREENSHOT_DIR ??
  resolve(import.meta.dirname, "../../../tmp/ui-screenshots");

type Call = { name: string; args?: unknown };

let fixture: PageFixture;
let context: BrowserContext;
let page: Page;

async function openPage(withHost: boolean): Promise<void> {
  await page.addInitScript(watchViewMount);
  if (withHost)
    await page.addInitScript(hostStandIn, {
      deviceId: DEVICE_ID,
      isDev: false,
    });
  await page.goto(fixture.pageUrl);
}

const hostCalls = (): Promise<Call[]> =>
  page.evaluate(() =>
    (
      window as unknown as { __hostStandIn: { calls: Call[] } }
    ).__hostStandIn.calls.slice(),
  );
const clearHostCalls = (): Promise<void> =>
  page.evaluate(
    () =>
      void ((
        window as unknown as { __hostStandIn: { calls: Call[] } }
      ).__hostStandIn.calls.length = 0),
  );

async function screenshot(name: string): Promise<void> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.waitForTimeout(300);
  await page.screenshot({ path: resolve(SCREENSHOTS, `${name}.png`) });
}

beforeAll(async () => {
  fixture = await startPageFixture();
});
afterAll(async () => {
  await fixture?.close();
});
beforeEach(async () => {
  context = await fixture.newContext({
    viewport: { width: 1280, height: 720 },
  });
  page = await context.newPage();
  page.on("pageerror", (error) => console.error("[page error]", error));
});
afterEach(async () => {
  await context.close();
  fixture.authAnswer = {
    status: 200,
    body: { token: deviceToken("e2e-display") },
  };
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  // The page runs under its policy without a single violation.
  expect(fixture.cspViolations.splice(0)).toEqual([]);
});

describe("the built page without a host bridge", () => {
  it("signs in with the debug credentials against the emulators and mounts the display", async () => {
    await openPage(false);
    await page.waitForSelector('[data-view="infotainment"]', {
      state: "attached",
      timeout: 20_000,
    });
    await screenshot("loading-progress");
    // F2 does nothing before the loading screen has completed.
    await page.keyboard.press("F2");
    expect(await page.locator('[data-view="infotainment"]').count()).toBe(1);
    await page.waitForSelector("#loading-screen", {
      state: "hidden",
      timeout: 10_000,
    });

    const mountedAt = await page.evaluate(
      () => (window as unknown as { __viewMountedAt: number }).__viewMountedAt,
    );
    console.log(`load to view mount without host: ${Math.round(mountedAt)} ms`);
    expect(await page.evaluate(() => "__HOST__" in window)).toBe(false);
    const stored = await page.evaluate(() => localStorage.getItem("e-version"));
    expect(stored).toBeTruthy();
    expect(stored).not.toContain(version);
    expect(
      fixture.management.requests.filter((r) => r.path === "/live/auth"),
    ).toHaveLength(0);

    await page.keyboard.press("F2");
    await page.waitForSelector('[data-view="management"]', {
      state: "attached",
    });
    await page.keyboard.press("F2");
    await page.waitForSelector('[data-view="infotainment"]', {
      state: "attached",
    });
  });
});

describe("an element with the id __HOST__", () => {
  it("is no host bridge: the page runs as in a plain browser", async () => {
    // Elements with an id become window properties: window.__HOST__ is this
    // div, there before the page's scripts run (they wait for the parsing).
    await page.addInitScript(() =>
      document.addEventListener("readystatechange", () => {
        if (document.readyState !== "interactive") return;
        const element = document.createElement("div");
        element.id = "__HOST__";
        document.body.prepend(element);
      }),
    );
    const earlier = fixture.management.requests.length;
    await openPage(false);
    await waitForDisplay(page);
    expect(
      await page.evaluate(
        () =>
          (window as unknown as { __HOST__?: unknown }).__HOST__ instanceof
          HTMLDivElement,
      ),
    ).toBe(true);
    expect(
      fixture.management.requests
        .slice(earlier)
        .filter((r) => r.path === "/live/auth"),
    ).toHaveLength(0);
    await page.keyboard.press("F2");
    await page.waitForSelector('[data-view="management"]', {
      state: "attached",
    });
  });
});

describe("the built page inside a stand-in host", () => {
  it("talks to the host in order at start-up and sends heartbeats once mounted", async () => {
    const requestsBefore = fixture.management.requests.length;
    await openPage(true);
    await waitForDisplay(page);
    await page.waitForTimeout(1200);
    const calls = await hostCalls();
    const names = calls.map((c) => c.name);
    expect(names.slice(0, 3)).toEqual([
      "get_is_dev",
      "listen:update:completed",
      "get_hwid",
    ]);
    const fullscreenCalls = calls.filter((c) => c.name.startsWith("window."));
    expect(fullscreenCalls.slice(0, 3)).toEqual([
      { name: "window.setFullscreen", args: true },
      { name: "window.setCursorVisible", args: false },
      { name: "window.setFocus" },
    ]);
    const checkOn = calls.findIndex(
      (c) =>
        c.name === "set_heartbeat_check_active" &&
        JSON.stringify(c.args) ===
          JSON.stringify({ active: true, reason: "infotainment_load" }),
    );
    expect(checkOn).toBeGreaterThan(names.indexOf("get_hwid"));
    expect(
      names.slice(checkOn).filter((n) => n === "heartbeat").length,
    ).toBeGreaterThanOrEqual(2);

    const auth = fixture.management.requests
      .slice(requestsBefore)
      .find((r) => r.path === "/live/auth");
    expect(auth?.headers["x-talvane-device-id"]).toBe(DEVICE_ID);
    expect(auth?.headers["authorization"]).toBe(
      import.meta.env.VITE_MANAGEMENT_KEY,
    );
  });

  it("handles F11, the zoom keys and F2", async () => {
    await openPage(true);
    await waitForDisplay(page);

    await clearHostCalls();
    await page.keyboard.press("F11");
    await page.waitForTimeout(200);
    // Heartbeats go on once a second in between.
    expect((await hostCalls()).filter((c) => c.name !== "heartbeat")).toEqual([
      { name: "window.isFullscreen" },
      { name: "window.setFullscreen", args: false },
      { name: "window.setCursorVisible", args: true },
    ]);

    const zoom = () => page.evaluate(() => document.documentElement.style.zoom);
    await page.keyboard.press("PageUp");
    expect(await zoom()).toBe("1.1");
    await page.keyboard.press("PageDown");
    await page.keyboard.press("PageDown");
    expect(await zoom()).toBe("0.9");
    await page.keyboard.press("Home");
    expect(await zoom()).toBe("1");

    await clearHostCalls();
    await page.keyboard.press("F2");
    await page.waitForSelector('[data-view="management"]', {
      state: "attached",
    });
    await page.waitForTimeout(1500);
    const calls = await hostCalls();
    expect(calls).toContainEqual({
      name: "set_heartbeat_check_active",
      args: { active: false, reason: "infotainment_unload" },
    });
    const unload = calls.findIndex(
      (c) => c.name === "set_heartbeat_check_active",
    );
    expect(calls.slice(unload).some((c) => c.name === "heartbeat")).toBe(false);
  });

  it.each([
    ["F5", async () => page.keyboard.press("F5")],
    [
      "update:completed",
      async () =>
        page.evaluate(() =>
          (
            window as unknown as {
              __hostStandIn: { emit(e: string, p: unknown): void };
            }
          ).__hostStandIn.emit("update:completed", true),
        ),
    ],
  ])("reloads the page on %s", async (_name, trigger) => {
    await openPage(true);
    await waitForDisplay(page);
    const reloaded = page.waitForEvent("load");
    await trigger();
    await reloaded;
    await page.waitForSelector('[data-view="infotainment"]', {
      state: "attached",
      timeout: 20_000,
    });
  });
});

describe("the page and its interface package", () => {
  it("carry one version: the page installs no package of its own version, but the next one", async () => {
    const work = mkdtempSync(join(tmpdir(), "ui-package-"));
    try {
      const file = join(work, "interface.zip");
      execFileSync(
        resolve(import.meta.dirname, "../../../scripts/package-ui"),
        [file],
        { env: { ...process.env, UI_DIST: DIST }, stdio: "ignore" },
      );
      const manifest = JSON.parse(
        execFileSync("unzip", ["-p", file, "manifest.json"], {
          encoding: "utf8",
        }),
      ) as { version: string; min_protocol: unknown };
      const sha256 = createHash("sha256")
        .update(readFileSync(file))
        .digest("hex");
      const url = `${fixture.management.baseUrl}/packages/interface.zip`;
      await fixture.setConfiguration({
        ...DEFAULT_CONFIGURATION,
        enabledFeatures: { updatesInClient: true, cloudCommands: false },
      });
      const updateQueries = () =>
        fixture.management.requests.filter((r) => r.path === "/updates/spa")
          .length;
      const installs = async () =>
        (await hostCalls()).filter((c) => c.name === "get_zip_update");

      // The smallest version above the package's: only a page of exactly the
      // package's version installs the one and not the other.
      const next = inc(manifest.version, "prepatch");
      expect(next).toBeTruthy();
      const cases = [
        [manifest.version, false],
        [next!, true],
      ] as const;
      for (const [offered, installed] of cases) {
        fixture.updateAnswer = {
          status: 200,
          body: {
            stable: {
              version: offered,
              min_protocol: manifest.min_protocol,
              url,
              sha256,
            },
          },
        };
        const queriesBefore = updateQueries();
        if (offered === manifest.version) await openPage(true);
        else await page.reload();
        await expect
          .poll(updateQueries, { timeout: 20_000 })
          .toBeGreaterThan(queriesBefore);
        if (installed) {
          await expect
            .poll(installs, { timeout: 5_000 })
            .toEqual([{ name: "get_zip_update", args: { url, sha256 } }]);
        } else {
          await page.waitForTimeout(1000);
          expect(await installs()).toEqual([]);
        }
      }
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
});

describe("loading-screen errors", () => {
  it.each([
    ["unauthorizeddevice", { status: 401 }, DEVICE_ID.slice(0, 7)],
    ["nowifi", { status: 500 }, ""],
    ["exclamationmark", { status: 200, body: {} }, ""],
  ])("shows %s for its sign-in failure", async (kind, answer, text) => {
    fixture.authAnswer = answer;
    await openPage(true);
    await page.waitForSelector(`#loading-screen[data-error="${kind}"] svg`, {
      timeout: 20_000,
    });
    expect(
      (
        await page.locator("#loading-screen .loading-text").allTextContents()
      ).join(""),
    ).toBe(text);
    expect(await page.locator("[data-view]").count()).toBe(0);
    await screenshot(`loading-${kind}`);
  });

  it("shows tokenerror outside the host when no debug credentials were built in", async () => {
    const email = import.meta.env.VITE_DEV_USER_EMAIL ?? "";
    await page.route("**/assets/*.js", async (route) => {
      const response = await route.fetch();
      await route.fulfill({
        response,
        body: (await response.text()).replaceAll(email, ""),
      });
    });
    await openPage(false);
    await page.waitForSelector('#loading-screen[data-error="tokenerror"] svg', {
      timeout: 20_000,
    });
    expect(
      await page.locator("#loading-screen .loading-text").textContent(),
    ).toMatch(/^Hiba történt a hitelesítés során\. /);
    await screenshot("loading-tokenerror");
  });
});

describe("kill switch", () => {
  it("shows the maintenance screen and reloads when switched off", async () => {
    await fixture.setConfiguration({
      ...DEFAULT_CONFIGURATION,
      killSwitch: { activated: true, showAnnouncement: true },
    });
    await page.setViewportSize({ width: 1920, height: 1080 });
    await openPage(false);
    const text = page.locator(".killswitch-overlay-text");
    await text.waitFor({ timeout: 20_000 });
    expect(await text.innerText()).toBe(
      "Az Ervalda jelenleg karbantartás alatt áll.\nKérjük, nézzen vissza később.",
    );
    await screenshot("killswitch-maintenance");
    const reloaded = page.waitForEvent("load");
    await fixture.setConfiguration(DEFAULT_CONFIGURATION);
    await reloaded;
    await waitForDisplay(page);
  });
});
