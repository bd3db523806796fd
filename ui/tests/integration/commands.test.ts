import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  addDoc,
  collection,
  doc,
  getDoc,
  Timestamp,
  type Unsubscribe,
} from "firebase/firestore";
import {
  enableCloudCommandListener,
  EventHandlerSystem,
  verifyPending,
  type CloudCommand,
} from "../../src/lib/eventHandlerSystem";
import { encryptedSettingStorage } from "../../src/utils/localstorage";
import { reportError } from "../../src/utils/crashreport";
import {
  adminClient,
  clearFirestore,
  deviceClient,
  type Client,
} from "../support/emulators";
import { installFakeHost, type FakeHost } from "../support/fakehost";

vi.mock(import("../../src/utils/crashreport"), async (original) => ({
  ...(await original()),
  reportError: vi.fn(),
}));

/** Listener round trips through the emulator can take a while on a busy machine. */
const eventually = <T>(check: () => T | Promise<T>) =>
  vi.waitFor(check, { timeout: 10_000, interval: 50 });

const PROJECT = "demo-ervalda-commands";
const ME = "1".repeat(64);
const OTHER = "2".repeat(64);
const inOneHour = () => Timestamp.fromMillis(Date.now() + 3_600_000);
const anHourAgo = () => Timestamp.fromMillis(Date.now() - 3_600_000);

let device: Client;
let operator: Client;
let fakeHost: FakeHost;
let system: EventHandlerSystem;
let handler: ReturnType<typeof vi.fn>;
let unsubscribe: Unsubscribe | null = null;

function enableFeature(cloudCommands: boolean): void {
  encryptedSettingStorage.set(
    "e-settings",
    JSON.stringify({ enabledFeatures: { cloudCommands } }),
  );
}

async function send(command: Record<string, unknown>): Promise<string> {
  return (await addDoc(collection(operator.db, "messages"), command)).id;
}

async function stored(id: string): Promise<CloudCommand | undefined> {
  return (await getDoc(doc(operator.db, "messages", id))).data() as
    CloudCommand | undefined;
}

/** Waits until the listener has handed every current document to trigger and the writes settled. */
async function settle(): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, 600));
}

beforeEach(async () => {
  await clearFirestore(PROJECT);
  localStorage.clear();
  enableFeature(true);
  fakeHost = installFakeHost({ get_hwid: () => ME });
  device = await deviceClient(PROJECT, ME);
  // Commands come from outside the system: no signed-in user may write them.
  operator = adminClient(PROJECT);
  system = new EventHandlerSystem();
  handler = vi.fn();
  system.register("spa:reload", handler);
  vi.mocked(reportError).mockClear();
});

afterEach(async () => {
  unsubscribe?.();
  unsubscribe = null;
  fakeHost.remove();
  await device.close();
  await operator.close();
  vi.restoreAllMocks();
});

describe("cloud command listener", () => {
  it("runs a command for this device once, acknowledges it and deletes it when last", async () => {
    const id = await send({
      event: "spa:reload",
      data: { why: "test" },
      pendingTo: [ME],
      expiry: inOneHour(),
    });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await eventually(() =>
      expect(handler).toHaveBeenCalledWith({ why: "test" }),
    );
    await eventually(async () => expect(await stored(id)).toBeUndefined());
    await settle();
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("removes only its own id while other devices are still listed", async () => {
    const id = await send({
      event: "spa:reload",
      pendingTo: [ME, OTHER],
      expiry: inOneHour(),
    });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await eventually(async () =>
      expect((await stored(id))?.pendingTo).toEqual([OTHER]),
    );
    expect(handler).toHaveBeenCalledTimes(1);
    // A new page load sees the document again and passes it over.
    unsubscribe?.();
    const secondHandler = vi.fn();
    const secondSystem = new EventHandlerSystem();
    secondSystem.register("spa:reload", secondHandler);
    unsubscribe = enableCloudCommandListener(device.db, secondSystem);
    await settle();
    expect(secondHandler).not.toHaveBeenCalled();
    expect((await stored(id))?.pendingTo).toEqual([OTHER]);
  });

  it.each([
    ["expired", { pendingTo: [ME], expiry: anHourAgo() }, "deleted"],
    [
      "expired and not for this device",
      { pendingTo: [OTHER], expiry: anHourAgo() },
      "deleted",
    ],
    [
      "not targeted at this device",
      { pendingTo: [OTHER], expiry: inOneHour() },
      "unchanged",
    ],
    ["without expiry", { pendingTo: [ME] }, "unchanged"],
    ["without pendingTo", { expiry: inOneHour() }, "unchanged"],
  ] as const)("does not run a command %s", async (_name, fields, outcome) => {
    const id = await send({ event: "spa:reload", ...fields });
    const before = await stored(id);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    unsubscribe = enableCloudCommandListener(device.db, system);
    if (outcome === "deleted") {
      await eventually(async () => expect(await stored(id)).toBeUndefined());
    } else {
      await settle();
      expect(await stored(id)).toEqual(before);
    }
    expect(handler).not.toHaveBeenCalled();
  });

  it("reports a command without expiry as an error", async () => {
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    await send({ event: "spa:reload", pendingTo: [ME] });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await eventually(() =>
      expect(error).toHaveBeenCalledWith(
        "[EVENTS] Error verifying pending message:",
        expect.any(Error),
      ),
    );
    expect(reportError).toHaveBeenCalled();
  });

  it("never runs a command on a device whose id is UNKNOWN", async () => {
    fakeHost.remove();
    fakeHost = installFakeHost({ get_hwid: () => "" });
    const id = await send({
      event: "spa:reload",
      pendingTo: ["UNKNOWN"],
      expiry: inOneHour(),
    });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await settle();
    expect(handler).not.toHaveBeenCalled();
    expect((await stored(id))?.pendingTo).toEqual(["UNKNOWN"]);
  });

  it("acknowledges an event without a handler and logs it as triggered", async () => {
    const log = vi.spyOn(console, "log");
    const id = await send({
      event: "nobody:listens",
      pendingTo: [ME],
      expiry: inOneHour(),
    });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await eventually(async () => expect(await stored(id)).toBeUndefined());
    await eventually(() =>
      expect(log).toHaveBeenCalledWith(
        "[EVENTS] Event triggered: nobody:listens",
      ),
    );
    expect(handler).not.toHaveBeenCalled();
  });

  it("skips a document without event", async () => {
    const id = await send({ pendingTo: [ME], expiry: anHourAgo() });
    unsubscribe = enableCloudCommandListener(device.db, system);
    await settle();
    expect(await stored(id)).toBeDefined();
  });

  it.each([
    ["the feature off", () => enableFeature(false), false],
    [
      "no feature flags",
      () =>
        encryptedSettingStorage.set(
          "e-settings",
          JSON.stringify({ killSwitch: {} }),
        ),
      true,
    ],
    ["no host bridge", () => fakeHost.remove(), false],
  ])("starts no listener with %s", async (_name, arrange, reported) => {
    arrange();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const id = await send({
      event: "spa:reload",
      pendingTo: [ME],
      expiry: anHourAgo(),
    });
    unsubscribe = enableCloudCommandListener(device.db, system);
    expect(unsubscribe).toBeNull();
    await settle();
    expect(await stored(id)).toBeDefined();
    expect(handler).not.toHaveBeenCalled();
    expect(vi.mocked(reportError).mock.calls.length > 0).toBe(reported);
  });
});

describe("two devices acknowledging at the same time", () => {
  it("both run the command and the document stays with an empty pendingTo", async () => {
    const second = await deviceClient(PROJECT, OTHER);
    try {
      fakeHost.remove();
      const ids = [ME, OTHER];
      fakeHost = installFakeHost({ get_hwid: () => ids.shift() });
      const command: CloudCommand = {
        event: "spa:reload",
        pendingTo: [ME, OTHER],
        expiry: inOneHour(),
      };
      const id = await send(command);
      const snapshot = (await stored(id)) as CloudCommand;
      const answers = await Promise.all([
        verifyPending(device.db, id, snapshot),
        verifyPending(second.db, id, snapshot),
      ]);
      expect(answers).toEqual([true, true]);
      expect((await stored(id))?.pendingTo).toEqual([]);
    } finally {
      await second.close();
    }
  });
});
