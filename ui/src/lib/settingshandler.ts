import type { DocumentData } from "firebase/firestore";
import type { KillSwitchView } from "./types";
import { encryptedSettingStorage } from "../utils/localstorage";
import { page } from "../utils/page";

/** Where the kill switch is shown (the page's app state). */
export interface KillSwitchTarget {
  killSwitch: KillSwitchView;
}

/**
 * Applies one read or snapshot of store/configuration to `target` and keeps
 * it as the settings copy.
 */
export function updateSettings(
  data: DocumentData | undefined,
  target: KillSwitchTarget,
): void {
  const killSwitch: unknown = data?.["killSwitch"];
  if (!killSwitch || typeof killSwitch !== "object") {
    throw new Error("The settings document has no killSwitch");
  }
  const { activated, showAnnouncement } = killSwitch as {
    activated?: unknown;
    showAnnouncement?: unknown;
  };
  if (activated === true) {
    target.killSwitch = showAnnouncement === false ? "blank" : "maintenance";
  } else if (activated === false && target.killSwitch !== "off") {
    page.reload();
  }
  encryptedSettingStorage.set("e-settings", JSON.stringify(data));
}
