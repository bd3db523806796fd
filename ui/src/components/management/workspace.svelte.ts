// What the panel has while staff are signed in: their session, and the
// content read through the staff app's Firestore into stores of the panel's
// own (the display's stores keep following the screen's sign-in). The menu
// makes one at sign-in and stops it when staff leave; the views below it
// take it from their context.
import { createContext } from "svelte";
import { startContentListeners } from "../../lib/contentlisteners";
import {
  SESSION_PROBE_MS,
  sessionStillCounts,
  type StaffSession,
} from "../../lib/staffsession";
import { newDocumentId, type DraftCollection } from "../../lib/staffwrites";
import { ChangesStore } from "../../stores/changes.svelte";
import { InformationsStore } from "../../stores/informations.svelte";
import { LiveStore } from "../../stores/live.svelte";
import { OverlayAlertStore } from "../../stores/overlayalert.svelte";
import { firestoreDocumentUrl } from "../../utils/firebase";

export class StaffWorkspace {
  readonly session: StaffSession;
  readonly changes = new ChangesStore();
  // The screens delete the notices whose time is over; the panel only follows.
  readonly informations = new InformationsStore({ upkeep: false });
  // The screens delete what expires; the panel only follows.
  readonly live = new LiveStore({ upkeep: false });
  readonly overlayAlert = new OverlayAlertStore({ upkeep: false });
  #switchWriteFailed = $state(false);
  readonly #draftIds = new Map<DraftCollection, string>();
  readonly #stopListeners: () => void;
  readonly #probe: ReturnType<typeof setInterval>;
  readonly #onSessionEnded: () => void;
  readonly #documentUrl: (path: string) => string;
  #over = false;

  /**
   * `onSessionEnded`: called once when the session no longer counts (its key
   * was removed, it expired): asked every `probeMs` and whenever a listener
   * is refused, so that staff are told instead of the panel failing quietly.
   */
  constructor(
    session: StaffSession,
    onSessionEnded: () => void = () => {},
    {
      probeMs = SESSION_PROBE_MS,
      documentUrl = firestoreDocumentUrl,
    }: { probeMs?: number; documentUrl?: (path: string) => string } = {},
  ) {
    this.session = session;
    this.#documentUrl = documentUrl;
    this.#onSessionEnded = onSessionEnded;
    this.#stopListeners = startContentListeners(
      session.db,
      {
        changes: this.changes,
        informations: this.informations,
        live: this.live,
        overlayAlert: this.overlayAlert,
      },
      {
        onFailure: (error) => {
          if (error.code === "permission-denied") void this.#checkSession();
        },
      },
    );
    this.#probe = setInterval(() => void this.#checkSession(), probeMs);
  }

  async #checkSession(): Promise<void> {
    if (this.#over) return;
    const counts = await sessionStillCounts(this.session.db, this.#documentUrl);
    if (counts !== false || this.#over) return;
    console.warn("[MANAGEMENT] The staff session no longer counts");
    this.stop();
    this.#onSessionEnded();
  }

  /** The last write of the irregular-timetable switch failed. */
  get switchWriteFailed(): boolean {
    return this.#switchWriteFailed;
  }
  set switchWriteFailed(value: boolean) {
    this.#switchWriteFailed = value;
  }

  /**
   * The id the next new document of `collection` gets. It is kept until a
   * write with it is confirmed, so that a save retried after its dialog was
   * closed (offline, the first one still queued) writes the same document
   * again instead of a second copy.
   */
  draftId(collection: DraftCollection): string {
    let id = this.#draftIds.get(collection);
    if (id === undefined) {
      id = newDocumentId(this.session, collection);
      this.#draftIds.set(collection, id);
    }
    return id;
  }

  /** The write of `id` is confirmed: the next new document gets a new id. */
  draftSaved(collection: DraftCollection, id: string): void {
    if (this.#draftIds.get(collection) === id)
      this.#draftIds.delete(collection);
  }

  /** Stops the listeners (before the session ends, which would fail them). */
  stop(): void {
    if (this.#over) return;
    this.#over = true;
    clearInterval(this.#probe);
    this.#stopListeners();
    this.live.stop();
    this.overlayAlert.stop();
    this.informations.reset();
  }
}

export const [getWorkspace, setWorkspace] = createContext<StaffWorkspace>();
