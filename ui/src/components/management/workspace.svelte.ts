// What the panel has while staff are signed in: their session, and the
// content read through the staff app's Firestore into stores of the panel's
// own (the display's stores keep following the screen's sign-in). The menu
// makes one at sign-in and stops it when staff leave; the views below it
// take it from their context.
import { createContext } from "svelte";
import { startContentListeners } from "../../lib/contentlisteners";
import type { StaffSession } from "../../lib/staffsession";
import { ChangesStore } from "../../stores/changes.svelte";
import { InformationsStore } from "../../stores/informations.svelte";
import { LiveStore } from "../../stores/live.svelte";
import { OverlayAlertStore } from "../../stores/overlayalert.svelte";

export class StaffWorkspace {
  readonly session: StaffSession;
  readonly changes = new ChangesStore();
  readonly informations = new InformationsStore();
  // The screens delete what expires; the panel only follows.
  readonly live = new LiveStore({ upkeep: false });
  readonly overlayAlert = new OverlayAlertStore({ upkeep: false });
  #switchWriteFailed = $state(false);
  readonly #stopListeners: () => void;

  constructor(session: StaffSession) {
    this.session = session;
    this.#stopListeners = startContentListeners(session.db, {
      changes: this.changes,
      informations: this.informations,
      live: this.live,
      overlayAlert: this.overlayAlert,
    });
  }

  /** The last write of the irregular-timetable switch failed. */
  get switchWriteFailed(): boolean {
    return this.#switchWriteFailed;
  }
  set switchWriteFailed(value: boolean) {
    this.#switchWriteFailed = value;
  }

  /** Stops the listeners (before the session ends, which would fail them). */
  stop(): void {
    this.#stopListeners();
    this.live.stop();
    this.overlayAlert.stop();
  }
}

export const [getWorkspace, setWorkspace] = createContext<StaffWorkspace>();
