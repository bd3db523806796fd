import { beforeEach, describe, expect, it } from "vitest";
import {
  createEncryptedStorage,
  encryptedSettingStorage,
  getProtectedSetting,
  makeRollingKey,
  rollingKey,
} from "../../src/utils/localstorage";

describe("encrypted storage", () => {
  beforeEach(() => localStorage.clear());

  it("stores values encrypted and reads them back", () => {
    const store = createEncryptedStorage("p".repeat(64));
    store.set("e-version", "3.0.1");
    expect(localStorage.getItem("e-version")).not.toContain("3.0.1");
    expect(store.get("e-version")).toBe("3.0.1");
    expect(store.get("absent")).toBe("");
  });

  it("cannot read a copy written under an earlier page load's rolling key", () => {
    const earlierLoad = createEncryptedStorage(makeRollingKey());
    earlierLoad.set(
      "e-settings",
      JSON.stringify({ killSwitch: { activated: true } }),
    );
    const thisLoad = createEncryptedStorage(makeRollingKey());
    expect(thisLoad.get("e-settings")).toBe("");
  });

  it("makes a rolling key of 16 characters with codes 0 to 255, new each time", () => {
    expect(rollingKey).toHaveLength(16);
    for (const ch of rollingKey) expect(ch.charCodeAt(0)).toBeLessThan(256);
    expect(makeRollingKey()).not.toBe(makeRollingKey());
  });
});

describe("getProtectedSetting", () => {
  beforeEach(() => localStorage.clear());

  it("returns null when there is no settings copy", () => {
    expect(getProtectedSetting("killSwitch")).toBeNull();
  });

  it.each([
    ["false", false, null],
    ["0", 0, null],
    ["empty text", "", null],
    ["null", null, null],
    ["true", true, true],
    ["an object", { cloudCommands: false }, { cloudCommands: false }],
  ])("reads a field holding %s", (_name, value, expected) => {
    encryptedSettingStorage.set("e-settings", JSON.stringify({ field: value }));
    expect(getProtectedSetting("field")).toEqual(expected);
  });

  it("returns null for an absent field", () => {
    encryptedSettingStorage.set("e-settings", JSON.stringify({ other: 1 }));
    expect(getProtectedSetting("field")).toBeNull();
  });
});
