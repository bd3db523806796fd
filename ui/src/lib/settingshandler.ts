import { mount, unmount } from "svelte";
import type { DocumentData } from "firebase/firestore";
import { appState } from "../stores/appstate.svelte";
import { encryptedSettingStorage } from "../utils/localstorage";
import { page } from "../utils/page";
import MaintenanceScreen from "../components/MaintenanceScreen.svelte";

export const LOADING_SCREEN_ID = "loading-screen";
const MAINTENANCE_SELECTOR = ".killswitch-overlay-container";

/** Page changes of the kill switch, on one object so that tests can observe them. */
let maintenanceScreen: ReturnType<typeof mount> | null = null;

export const killSwitchPage = {
  /** Replaces the whole page with the maintenance screen, once: every later
   * snapshot with the switch on keeps the screen that is showing. */
  showMaintenanceScreen(): void {
    if (maintenanceScreen && document.querySelector(MAINTENANCE_SELECTOR))
      return;
    if (maintenanceScreen) void unmount(maintenanceScreen);
    document.body.replaceChildren();
    maintenanceScreen = mount(MaintenanceScreen, { target: document.body });
  },
  /** Removes everything on the page except the loading screen. */
  blankExceptLoadingScreen(): void {
    let keep: Element | null = document.getElementById(LOADING_SCREEN_ID);
    if (!keep) {
      document.body.replaceChildren();
      return;
    }
    while (keep && keep !== document.body) {
      const parent: HTMLElement | null = keep.parentElement;
      if (!parent) break;
      for (const sibling of [...parent.children])
        if (sibling !== keep) sibling.remove();
      keep = parent;
    }
  },
};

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
    appState.killSwitchActivation = true;
    if (showAnnouncement === false) killSwitchPage.blankExceptLoadingScreen();
    else killSwitchPage.showMaintenanceScreen();
  } else if (activated === false && appState.killSwitchActivation) {
    page.reload();
  }
  encryptedSettingStorage.set("e-settings", JSON.stringify(data));
}
