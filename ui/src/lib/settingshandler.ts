import type { DocumentData } from "firebase/firestore";
import { appState } from "../stores/appstate.svelte";
import { encryptedSettingStorage } from "../utils/localstorage";
import { page } from "../utils/page";

/** Applies one read or snapshot of store/configuration and keeps it as the settings copy. */
export function updateSettings(data: DocumentData | undefined): void {
  const killSwitch: unknown = data?.["killSwitch"];
  if (!killSwitch || typeof killSwitch !== "object") {
    throw new Error("The settings document has no killSwitch");
  }
  const { activated, showAnnouncement } = killSwitch as {
    activated?: unknown;
    showAnnouncement?: unknown;
  };
  if (activated === true) {
    appState.killSwitch = showAnnouncement === false ? "blank" : "maintenance";
  } else if (activated === false && appState.killSwitch !== "off") {
    page.reload();
  }
  encryptedSettingStorage.set("e-settings", JSON.stringify(data));
}
