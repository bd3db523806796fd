/** What the kill switch puts on the page: the maintenance screen, or nothing but the loading screen. */
export type KillSwitchView = "off" | "maintenance" | "blank";

// Flags shared by the whole front end; only a page reload sets them back.
export const appState = $state({
  enableViewSwitching: false,
  killSwitch: "off" as KillSwitchView,
  /** Set by the version check: the page shows only the version error. */
  unsupportedVersion: null as string | null,
  /** Staff have given a key in the panel on this screen and not left it yet. */
  staffSignedIn: false,
});
