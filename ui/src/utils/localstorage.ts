import AES from "crypto-js/aes";
import Utf8 from "crypto-js/enc-utf8";
import { settings } from "./settings";

export interface EncryptedStorage {
  set(key: string, value: unknown): void;
  /** The stored value, or "" when the key is absent or unreadable. */
  get(key: string): unknown;
}

/** A key-value store over local storage whose values are AES-encrypted under `passphrase`. */
export function createEncryptedStorage(passphrase: string): EncryptedStorage {
  return {
    set(key, value) {
      localStorage.setItem(
        key,
        AES.encrypt(JSON.stringify(value), passphrase).toString(),
      );
    },
    get(key) {
      const stored = localStorage.getItem(key);
      if (stored === null) return "";
      try {
        const plain = AES.decrypt(stored, passphrase).toString(Utf8);
        return plain === "" ? "" : (JSON.parse(plain) as unknown);
      } catch {
        // A copy written under another passphrase (an earlier page load) is unreadable.
        return "";
      }
    },
  };
}

/** 16 random bytes, each taken as one character with that code. */
export function makeRollingKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return String.fromCharCode(...bytes);
}

export const rollingKey = makeRollingKey();
// The panel's build for browsers has no passphrase (build/panel.ts); what it
// stores then lasts one page load.
export const encryptedLocalStorage = createEncryptedStorage(
  settings.localStoragePassphrase || rollingKey,
);
export const encryptedSettingStorage = createEncryptedStorage(rollingKey);

/** A top-level field of the settings copy; false-like values and absence read as null. */
export function getProtectedSetting<T = unknown>(key: string): T | null {
  const copy = encryptedSettingStorage.get("e-settings");
  if (typeof copy !== "string" || copy === "") return null;
  try {
    const parsed = JSON.parse(copy) as Record<string, unknown> | null;
    const value = parsed?.[key];
    return value ? (value as T) : null;
  } catch (error) {
    console.error("[STORE] Settings copy is not valid JSON:", error);
    return null;
  }
}
