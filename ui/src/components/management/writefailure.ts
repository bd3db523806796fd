/** Shown wherever a write of the management panel is refused or fails. */
export const WRITE_FAILED_TEXT =
  "A mentés nem sikerült. Ellenőrizze a kapcsolatot, majd próbálja újra.";
