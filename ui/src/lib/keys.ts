import { appState } from "../stores/appstate.svelte";
import { closePageNote, showPageNote } from "../stores/pagenote.svelte";
import { setFullscreen } from "../utils/fullscreen";
import { page } from "../utils/page";
import { settings } from "../utils/settings";
import { resetZoom, stepZoom } from "../utils/zoom";

export interface KeyActions {
  switchView(): void;
}

// In a text field these keys move the caret; they zoom everywhere else.
const CARET_KEYS = new Set(["home", "pageup", "pagedown"]);

/**
 * Handles one key press of the window; returns whether the key had an
 * effect. `inTextField`: the key was pressed in a field that takes text.
 */
export function handleKey(
  key: string,
  actions: KeyActions,
  inTextField = false,
): boolean {
  // Autofill sends keydown events without a key.
  if (typeof key !== "string") return false;
  const name = key.toLowerCase();
  if (name !== "f1") closePageNote();
  if (inTextField && CARET_KEYS.has(name)) return false;
  switch (name) {
    case "f1":
      showPageNote("Fejlesztői e-mail cím: " + settings.developerEmail);
      return true;
    case "f2":
      if (!appState.enableViewSwitching) return false;
      actions.switchView();
      return true;
    case "f5":
      page.reload();
      return true;
    case "f11":
      setFullscreen("toggle", true).catch((error: unknown) =>
        console.error("[INIT] Full screen failed:", error),
      );
      return true;
    case "pageup":
      stepZoom(0.1);
      return true;
    case "pagedown":
      stepZoom(-0.1);
      return true;
    case "home":
      resetZoom();
      return true;
    default:
      return false;
  }
}
