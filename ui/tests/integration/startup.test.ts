import {
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
} from "vitest";
import { doc, setDoc } from "firebase/firestore";
import { startUp, type StartupServices } from "../../src/lib/startup";
import { loadingScreen as loadingScreenOptions } from "../../src/stores/loadingscreen.svelte";
import { startupSinks } from "../../src/stores/sinks";
import { getProtectedSetting } from "../../src/utils/localstorage";
import { page } from "../../src/utils/page";
import { reportError } from "../../src/utils/crashreport";
import {
  adminClient,
  clearFirestore,
  deviceToken,
  newClient,
  type Client,
} from "../support/emulators";
import {
  closedPortUrl,
  startManagementServer,
  type Answer,
  type ManagementServer,
} from "../support/management-server";
import { installFakeHost, type FakeHost } from "../support/fakehost";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

const PROJECT = "demo-ervalda-startup";
const DEVICE_ID = "f00dcafe".repeat(8);
const CONFIGURATION = {
  killSwitch: { activated: false, showAnnouncement: true },
  enabledFeatures: { updatesInClient: false, cloudCommands: false },
  allowedVersions: [{ version: "3.0.1", warn: false }],
};

let client: Client;
let fakeHost: FakeHost;
let server: ManagementServer | undefined;

function services(baseUrl: string): StartupServices {
  return {
    auth: client.auth,
    db: client.db,
    remoteConfig: null,
    settings: {
      managementBaseUrl: baseUrl,
      managementKey: "k".repeat(32),
      devUserEmail: "",
      devUserPassword: "",
    },
    sinks: startupSinks,
  };
}

async function serve(answer: Answer): Promise<string> {
  server = await startManagementServer(() => answer);
  return server.baseUrl;
}

beforeAll(async () => {
  await clearFirestore(PROJECT);
  const seed = adminClient(PROJECT);
  await setDoc(doc(seed.db, "store", "configuration"), CONFIGURATION);
  await seed.close();
});

beforeEach(() => {
  loadingScreenOptions.reset();
  localStorage.clear();
  vi.spyOn(page, "reload").mockImplementation(() => undefined);
  fakeHost = installFakeHost({ get_hwid: () => DEVICE_ID });
  client = newClient(PROJECT);
});

afterEach(async () => {
  fakeHost.remove();
  await server?.close();
  server = undefined;
  await client.close();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("device sign-in through the management server", () => {
  it("signs in with the custom token and reads the settings", async () => {
    const baseUrl = await serve({
      status: 200,
      body: { token: deviceToken("device-ok") },
    });
    expect(await startUp(services(baseUrl))).toBe("mounted");
    expect(client.auth.currentUser?.uid).toBe("device-ok");
    expect(server?.requests).toHaveLength(1);
    expect(server?.requests[0]?.path).toBe("/live/auth");
    expect(server?.requests[0]?.headers).toMatchObject({
      authorization: "k".repeat(32),
      "x-talvane-device-id": DEVICE_ID,
      "user-agent": "Talvane (WebView;?client=svelte-auth)",
    });
    expect(loadingScreenOptions).toMatchObject({ progress: 75, errorIcon: "" });
    expect(getProtectedSetting("allowedVersions")).toEqual(
      CONFIGURATION.allowedVersions,
    );
  });

  it("shows exclamationmark and reports a 200 answer without a token", async () => {
    const baseUrl = await serve({ status: 200, body: {} });
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await startUp(services(baseUrl))).toBe("failed");
    expect(loadingScreenOptions.errorIcon).toBe("exclamationmark");
    expect(client.auth.currentUser).toBeNull();
    expect(log).toHaveBeenCalledWith(
      "[INIT] An unknown error happened during load:",
      expect.any(Error),
    );
    expect(reportError).toHaveBeenCalledWith(
      expect.objectContaining({
        message: "No auth token received from worker",
      }),
      expect.objectContaining({
        errorMessage: "No auth token received from worker",
        hwid: DEVICE_ID,
      }),
    );
  });

  it("shows unauthorizeddevice with the first 7 characters on 401, without signing in", async () => {
    const baseUrl = await serve({ status: 401 });
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await startUp(services(baseUrl))).toBe("unauthorized");
    expect(loadingScreenOptions).toMatchObject({
      errorIcon: "unauthorizeddevice",
      text: "f00dcaf",
    });
    expect(client.auth.currentUser).toBeNull();
    expect(server?.requests).toHaveLength(1);
    expect(log).toHaveBeenCalledWith(
      "[ACTIVATION] Failed HWID check via worker with ID: " + DEVICE_ID,
    );
    expect(fakeHost.calls).toContainEqual({
      name: "set_heartbeat_check_active",
      args: { active: false, reason: "loading_error_unauthorizeddevice" },
    });
  });

  it("shows nowifi after one request on 500", async () => {
    const baseUrl = await serve({ status: 500 });
    expect(await startUp(services(baseUrl))).toBe("failed");
    expect(loadingScreenOptions.errorIcon).toBe("nowifi");
    expect(server?.requests).toHaveLength(1);
    expect(reportError).not.toHaveBeenCalled();
  });

  it(
    "shows nowifi after five attempts over 15 s of waits when no server answers",
    { timeout: 40_000 },
    async () => {
      const baseUrl = await closedPortUrl();
      const fetchSpy = vi.spyOn(globalThis, "fetch");
      const started = performance.now();
      expect(await startUp(services(baseUrl))).toBe("failed");
      const elapsed = performance.now() - started;
      expect(loadingScreenOptions.errorIcon).toBe("nowifi");
      expect(
        fetchSpy.mock.calls.filter(([url]) =>
          String(url).endsWith("/live/auth"),
        ),
      ).toHaveLength(5);
      expect(elapsed).toBeGreaterThanOrEqual(15_000);
      expect(elapsed).toBeLessThan(20_000);
    },
  );

  it("shows unauthorizeddevice with a short device id whole", async () => {
    fakeHost.remove();
    fakeHost = installFakeHost({ get_hwid: () => "abc" });
    const baseUrl = await serve({ status: 401 });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await startUp(services(baseUrl))).toBe("unauthorized");
    expect(loadingScreenOptions.text).toBe("abc");
  });
});

describe("sign-in outside the host", () => {
  it("shows tokenerror when the debug credentials are missing", async () => {
    fakeHost.remove();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await startUp(services("http://127.0.0.1:1"))).toBe("failed");
    expect(loadingScreenOptions.errorIcon).toBe("tokenerror");
    expect(loadingScreenOptions.text).toMatch(
      /^Hiba történt a hitelesítés során\. /,
    );
  });
});
