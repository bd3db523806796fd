import { setFullscreen } from "../utils/fullscreen";
import { page } from "../utils/page";
import { settings } from "../utils/settings";
import { resetZoom, stepZoom } from "../utils/zoom";

/** What the keys act on beyond the page itself; the caller gives it. */
export interface KeyActions {
  switchView(): void;
  /** Whether F2 may switch views yet (not before the loading screen has gone). */
  canSwitchView(): boolean;
  /** The note at the bottom of the page: F1 shows it, any other key closes it. */
  note: { show(text: string): void; close(): void };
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
  if (name !== "f1") actions.note.close();
  if (inTextField && CARET_KEYS.has(name)) return false;
  switch (name) {
    case "f1":
      actions.note.show("Fejlesztői e-mail cím: " + settings.developerEmail);
      return true;
    case "f2":
      if (!actions.canSwitchView()) return false;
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
