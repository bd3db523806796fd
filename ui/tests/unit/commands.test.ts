import { afterEach, describe, expect, it, vi } from "vitest";
import { registerCommandHandlers } from "../../src/lib/commands";
import type { CommandHandler } from "../../src/lib/eventHandlerSystem";
import { page } from "../../src/utils/page";
import { encryptedSettingStorage } from "../../src/utils/localstorage";
import { installFakeHost, type FakeHost } from "../support/fakehost";

function registered(): Map<string, CommandHandler[]> {
  const handlers = new Map<string, CommandHandler[]>();
  registerCommandHandlers({
    register: (event, handler) =>
      handlers.set(event, [...(handlers.get(event) ?? []), handler]),
  });
  return handlers;
}

describe("cloud command handlers", () => {
  let fakeHost: FakeHost | undefined;
  afterEach(() => {
    fakeHost?.remove();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it("registers exactly the three commands", () => {
    expect([...registered().keys()].sort()).toEqual([
      "spa:hard_reload",
      "spa:reload",
      "update:force_check",
    ]);
  });

  it("clears the web view's data before the hard reload", async () => {
    const host = installFakeHost();
    fakeHost = host;
    const callsAtReload: string[][] = [];
    vi.spyOn(page, "reload").mockImplementation(
      () => void callsAtReload.push(host.calls.map((c) => c.name)),
    );
    const hardReload = registered().get("spa:hard_reload")?.[0];
    await hardReload?.(undefined);
    expect(callsAtReload).toEqual([["webview.clearAllBrowsingData"]]);
  });

  it("reloads even when clearing the browsing data fails, and logs the failure", async () => {
    fakeHost = installFakeHost({
      "webview.clearAllBrowsingData": () => {
        throw new Error("clearing failed");
      },
    });
    const reload = vi.spyOn(page, "reload").mockImplementation(() => undefined);
    const error = vi
      .spyOn(console, "error")
      .mockImplementation(() => undefined);
    const hardReload = registered().get("spa:hard_reload")?.[0];
    await expect(hardReload?.(undefined)).resolves.toBeUndefined();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith(
      "[COMMAND] Clearing the browsing data failed; reloading anyway:",
      expect.objectContaining({ message: "clearing failed" }),
    );
  });

  it("runs the update check on update:force_check only inside the host", async () => {
    localStorage.clear();
    encryptedSettingStorage.set(
      "e-settings",
      JSON.stringify({ enabledFeatures: { updatesInClient: true } }),
    );
    const fetchMock = vi.fn(async () => new Response("{}", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const forceCheck = registered().get("update:force_check")?.[0];
    await forceCheck?.(undefined);
    expect(fetchMock).not.toHaveBeenCalled();
    fakeHost = installFakeHost();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await forceCheck?.(undefined);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});
