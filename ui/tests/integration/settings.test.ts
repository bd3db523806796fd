import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { doc, setDoc, type DocumentData } from "firebase/firestore";
import { startUp } from "../../src/lib/startup";
import { appState } from "../../src/stores/appstate.svelte";
import {
  loadingScreen as loadingScreenOptions,
  updateLoadingScreen,
} from "../../src/stores/loadingscreen.svelte";
import { startupSinks } from "../../src/stores/sinks";
import {
  encryptedSettingStorage,
  getProtectedSetting,
} from "../../src/utils/localstorage";
import { page } from "../../src/utils/page";
import {
  adminClient,
  clearFirestore,
  deviceToken,
  newClient,
  type Client,
} from "../support/emulators";
import {
  startManagementServer,
  type ManagementServer,
} from "../support/management-server";
import { installFakeHost, type FakeHost } from "../support/fakehost";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

/** Listener round trips through the emulator can take a while on a busy machine. */
const eventually = <T>(check: () => T | Promise<T>) =>
  vi.waitFor(check, { timeout: 10_000, interval: 50 });

const PROJECT = "demo-ervalda-settings";

const configuration = (
  activated: unknown,
  showAnnouncement?: boolean,
): DocumentData => ({
  killSwitch:
    showAnnouncement === undefined
      ? { activated }
      : { activated, showAnnouncement },
  enabledFeatures: { updatesInClient: false, cloudCommands: false },
  allowedVersions: [],
});

let device: Client;
let operator: Client;
let fakeHost: FakeHost;
let server: ManagementServer;
/** Every applied read or snapshot leaves its settings copy. */
let applied: ReturnType<typeof vi.spyOn>;
let reload: ReturnType<typeof vi.spyOn>;

async function writeConfiguration(data: DocumentData): Promise<void> {
  await setDoc(doc(operator.db, "store", "configuration"), data);
}

async function start(data: DocumentData) {
  await writeConfiguration(data);
  return startUp({
    auth: device.auth,
    db: device.db,
    remoteConfig: null,
    settings: {
      managementBaseUrl: server.baseUrl,
      managementKey: "k".repeat(32),
      devUserEmail: "",
      devUserPassword: "",
    },
    sinks: startupSinks,
  });
}

beforeEach(async () => {
  await clearFirestore(PROJECT);
  loadingScreenOptions.reset();
  appState.killSwitch = "off";
  localStorage.clear();
  applied = vi.spyOn(encryptedSettingStorage, "set");
  reload = vi.spyOn(page, "reload").mockImplementation(() => undefined);
  fakeHost = installFakeHost();
  server = await startManagementServer(() => ({
    status: 200,
    body: { token: deviceToken("settings-device") },
  }));
  device = newClient(PROJECT);
  // No signed-in user may write the settings.
  operator = adminClient(PROJECT);
});

afterEach(async () => {
  fakeHost.remove();
  await server.close();
  await device.close();
  await operator.close();
  vi.restoreAllMocks();
});

describe("settings handler and kill switch", () => {
  it("leaves the page alone while the switch is off, then follows it on and off", async () => {
    expect(await start(configuration(false, true))).toBe("mounted");
    await eventually(() => expect(applied).toHaveBeenCalledTimes(2));
    expect(appState.killSwitch).toBe("off");
    expect(reload).not.toHaveBeenCalled();

    await writeConfiguration(configuration(true, true));
    await eventually(() => expect(appState.killSwitch).toBe("maintenance"));
    expect(getProtectedSetting("killSwitch")).toEqual({
      activated: true,
      showAnnouncement: true,
    });
    expect(reload).not.toHaveBeenCalled();

    await writeConfiguration(configuration(false, true));
    await eventually(() => expect(reload).toHaveBeenCalledTimes(1));
  });

  it("shows the maintenance screen at start and still finishes the start-up", async () => {
    expect(await start(configuration(true, true))).toBe("mounted");
    expect(applied).toHaveBeenCalledTimes(1);
    expect(appState.killSwitch).toBe("maintenance");
    // The live listener's first snapshot applies it again.
    await eventually(() => expect(applied).toHaveBeenCalledTimes(2));
    expect(appState.killSwitch).toBe("maintenance");
    expect(reload).not.toHaveBeenCalled();
  });

  it("treats a missing announcement flag as showing the maintenance screen", async () => {
    expect(await start(configuration(true))).toBe("mounted");
    await eventually(() => expect(applied).toHaveBeenCalledTimes(2));
    expect(appState.killSwitch).toBe("maintenance");
  });

  it("blanks the page without the announcement and turns progress 90 into exclamationmark", async () => {
    expect(await start(configuration(true, false))).toBe("mounted");
    await eventually(() => expect(applied).toHaveBeenCalledTimes(2));
    expect(appState.killSwitch).toBe("blank");
    updateLoadingScreen({ progress: 90 });
    expect(loadingScreenOptions.errorIcon).toBe("exclamationmark");
  });

  it("does nothing for an activated value that is not a boolean", async () => {
    appState.killSwitch = "maintenance";
    expect(await start(configuration("yes", false))).toBe("mounted");
    await eventually(() => expect(applied).toHaveBeenCalledTimes(2));
    expect(appState.killSwitch).toBe("maintenance");
    expect(reload).not.toHaveBeenCalled();
  });

  it("fails the start-up on a document without killSwitch", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await start({ enabledFeatures: {} })).toBe("failed");
    expect(loadingScreenOptions.errorIcon).toBe("exclamationmark");
  });

  it("keeps the previous copy when a later snapshot has no killSwitch", async () => {
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    expect(await start(configuration(false, true))).toBe("mounted");
    await writeConfiguration({ enabledFeatures: { cloudCommands: true } });
    await eventually(() =>
      expect(error).toHaveBeenCalledWith(
        "[STORE] Settings snapshot rejected:",
        expect.any(Error),
      ),
    );
    expect(getProtectedSetting("enabledFeatures")).toEqual({
      updatesInClient: false,
      cloudCommands: false,
    });
  });
});
