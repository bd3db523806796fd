import { EditConflictError } from "../../lib/staffwrites";

/** Shown wherever a write of the management panel is refused or fails. */
export const WRITE_FAILED_TEXT =
  "A mentés nem sikerült. Ellenőrizze a kapcsolatot, majd próbálja újra.";

/**
 * Shown in a dialog whose save the server has not confirmed yet (offline):
 * Firestore keeps the write and sends it on reconnecting.
 */
export const WAITING_TEXT =
  "Mentés folyamatban – nincs kapcsolat a kiszolgálóval. A mentés a kapcsolat helyreállásakor magától befejeződik; az ablak bezárható.";
/** How long a save may take before the dialog says it waits (at once when offline). */
export const WAITING_AFTER_MS = 2_000;

/**
 * Runs `save`, and calls `onwaiting` when the server has not confirmed it
 * within WAITING_AFTER_MS (at once when the browser knows it is offline).
 */
export async function saveTellingWhenWaiting(
  save: () => Promise<void>,
  onwaiting: () => void,
): Promise<void> {
  const timer = setTimeout(onwaiting, navigator.onLine ? WAITING_AFTER_MS : 0);
  try {
    await save();
  } finally {
    clearTimeout(timer);
  }
}

/** Shown when an edit was not saved because the item is gone. */
export const EDIT_DELETED_TEXT =
  "Ezt az elemet időközben valaki törölte, ezért a módosítás nem lett mentve.";
/** Shown when an edit was not saved because someone saved the item meanwhile. */
export const EDIT_CHANGED_TEXT =
  "Ezt az elemet időközben valaki más módosította, ezért a módosítás nem lett mentve. Zárja be az ablakot, és nyissa meg újra a friss változathoz.";

/** What a dialog says of a save that failed with `failure`. */
export function saveFailureText(failure: unknown): string {
  if (failure instanceof EditConflictError)
    return failure.reason === "deleted" ? EDIT_DELETED_TEXT : EDIT_CHANGED_TEXT;
  return WRITE_FAILED_TEXT;
}
