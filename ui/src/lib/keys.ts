import { appState } from "../stores/appstate.svelte";
import { setFullscreen } from "../utils/fullscreen";
import { page } from "../utils/page";
import { settings } from "../utils/settings";
import { resetZoom, stepZoom } from "../utils/zoom";

export interface KeyActions {
  switchView(): void;
}

/** Handles one key press of the window; returns whether the key had an effect. */
export function handleKey(key: string, actions: KeyActions): boolean {
  switch (key.toLowerCase()) {
    case "f1":
      alert("Fejlesztői e-mail cím: " + settings.developerEmail);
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
