// Where the page runs. Inside the desktop host it is a wall screen: the
// display, with the management panel under F2. In an ordinary browser at
// /panel/ (the management server serves the published package there) it is
// the management panel alone: staff sign in from an office computer or a
// phone, and nothing of the display runs. Anywhere else in a browser it is
// the display's development copy.
import { host } from "./host";

export const PANEL_PATH_PREFIX = "/panel/";

/** Whether a page at `pathname` is the panel alone. */
export function isPanelOnly(pathname: string, hostPresent: boolean): boolean {
  return !hostPresent && pathname.startsWith(PANEL_PATH_PREFIX);
}

/** This page is the panel alone (decided once, at load). */
export const panelOnly: boolean = isPanelOnly(
  globalThis.location?.pathname ?? "",
  host.present(),
);
