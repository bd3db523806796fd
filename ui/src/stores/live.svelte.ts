// The live broadcast: the document store/live, shown until its expireOn and
// then deleted by the first display whose timer fires.
import {
  deleteDoc,
  setDoc,
  Timestamp,
  updateDoc,
  type DocumentReference,
  type DocumentSnapshot,
} from "firebase/firestore";
import {
  FieldError,
  optionalBoolean,
  optionalText,
  optionalWholeSeconds,
  reportSkippedDocument,
} from "../lib/docfields";
import { ExpiryTimer } from "../lib/expirytimer";

export const LIVE_GRID_ROWS = "grid-template-rows: 1fr auto;";

export function deleteExpired(ref: DocumentReference): void {
  deleteDoc(ref).catch((error: unknown) =>
    console.warn(`[STORE] Deleting ${ref.path} failed:`, error),
  );
}

class LiveStore {
  /** The document the listener follows; writes go there. */
  ref: DocumentReference | null = null;
  enabled = $state(false);
  expireOn = $state<Timestamp | null>(null);
  content = $state("");
  widgetGridTemplateRows = $state("");
  private readonly timer = new ExpiryTimer();

  get timerPending(): boolean {
    return this.timer.pending;
  }

  readonly snapshotHandler = (snapshot: DocumentSnapshot): void => {
    if (!snapshot.exists()) {
      this.reset();
      this.timer.cancel();
      return;
    }
    const data = snapshot.data() as Record<string, unknown>;
    let content: string, expireAt: number | null, hidden: boolean | null;
    try {
      content = optionalText(data, "content");
      expireAt = optionalWholeSeconds(data, "expireOn");
      hidden = optionalBoolean(data, "hidden");
    } catch (error) {
      if (!(error instanceof FieldError)) throw error;
      this.reset();
      reportSkippedDocument(snapshot.ref.path, error);
      return;
    }
    if (expireAt === null || hidden === true) {
      // A timer left from an earlier broadcast still deletes the document.
      this.reset();
      if (hidden !== true)
        updateDoc(snapshot.ref, { hidden: true }).catch((error: unknown) =>
          console.warn("[STORE] Hiding store/live failed:", error),
        );
      return;
    }
    if (expireAt - Date.now() <= 0) {
      deleteExpired(snapshot.ref);
      return;
    }
    this.enabled = true;
    this.expireOn = data["expireOn"] as Timestamp;
    this.content = content;
    this.widgetGridTemplateRows = LIVE_GRID_ROWS;
    const ref = snapshot.ref;
    this.timer.start(expireAt, () => {
      this.reset();
      deleteExpired(ref);
    });
  };

  reset(): void {
    this.enabled = false;
    this.expireOn = null;
    this.content = "";
    this.widgetGridTemplateRows = "";
  }

  /** Drops the pending timer too; for a store that starts over. */
  stop(): void {
    this.timer.cancel();
    this.reset();
  }
}

export const liveStore = new LiveStore();

function liveRef(): DocumentReference {
  if (!liveStore.ref) throw new Error("The live listener has not started");
  return liveStore.ref;
}

/** Starts a broadcast on every screen; the whole document is replaced. */
export async function sendLive(
  content: string,
  seconds: number,
): Promise<void> {
  await setDoc(liveRef(), {
    content,
    expireOn: Timestamp.fromMillis(Date.now() + seconds * 1000),
  });
}

export async function endLive(): Promise<void> {
  await deleteDoc(liveRef());
}
