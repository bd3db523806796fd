// Where the page runs. Inside the desktop host it is a wall screen: the
// display, with the management panel under F2. In an ordinary browser the
// panel's own build (VITE_PAGE=panel, which the management server serves at
// /panel/) is the management panel alone: staff sign in from an office
// computer or a phone, and nothing of the display runs. A screens' build in a
// browser is the panel alone at /panel/ (the development server) and the
// display's development copy anywhere else.
import { host } from "./host";

export const PANEL_PATH_PREFIX = "/panel/";

/** Whether the page is the panel alone. */
export function isPanelOnly(
  pathname: string,
  hostPresent: boolean,
  panelBuild: boolean,
): boolean {
  return !hostPresent && (panelBuild || pathname.startsWith(PANEL_PATH_PREFIX));
}

/** This page is the panel alone (decided once, at load). */
export const panelOnly: boolean = isPanelOnly(
  globalThis.location?.pathname ?? "",
  host.present(),
  import.meta.env.VITE_PAGE === "panel",
);
