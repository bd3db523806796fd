// A single document shown until its expireOn (store/live, store/overlayalert)
// and then deleted by the first display whose timer fires; the other displays
// follow their listener. A document read as until-ended is shown until staff
// delete it: no timer, and no display ever deletes it. The management panel's
// own copies only follow: staff end a document through lib/staffwrites, and
// the screens do the upkeep.
import {
  deleteDoc,
  Timestamp,
  type DocumentReference,
  type DocumentSnapshot,
} from "firebase/firestore";
import { FieldError, reportSkippedDocument } from "../lib/docfields";
import { ExpiryTimer } from "../lib/expirytimer";

/** What a document shows, and when it ends (epoch ms at whole seconds; null: no expiry). */
export interface DocumentReading<T> {
  value: T;
  expireAt: number | null;
  /** Shown until staff delete it, whatever expireAt says. */
  untilEnded?: boolean;
}

export interface ExpiringDocumentKind<T> {
  /** Names the document ("live", "overlay alert"). */
  name: string;
  /**
   * Reads a document; throws a FieldError for a field of the wrong type.
   * null: a document that shows nothing and needs no write.
   */
  read(data: Record<string, unknown>): DocumentReading<T> | null;
  /** What becomes of a document without an expiry, which is never shown. */
  withoutExpiry(ref: DocumentReference): void;
}

/** Deletes an expired document; a failure is only logged (another display may have won). */
export function deleteExpired(ref: DocumentReference): void {
  deleteDoc(ref).catch((error: unknown) =>
    console.warn(`[STORE] Deleting ${ref.path} failed:`, error),
  );
}

export interface ExpiringDocumentOptions {
  /**
   * Whether this copy deletes expired documents and handles one without an
   * expiry (the display's); false only follows (the panel's).
   */
  upkeep?: boolean;
}

export class ExpiringDocument<T> {
  readonly #kind: ExpiringDocumentKind<T>;
  readonly #upkeep: boolean;
  #current = $state.raw<T | null>(null);
  #expireOn = $state.raw<Timestamp | null>(null);
  #untilEnded = $state.raw(false);
  readonly #timer = new ExpiryTimer();

  constructor(
    kind: ExpiringDocumentKind<T>,
    { upkeep = true }: ExpiringDocumentOptions = {},
  ) {
    this.#kind = kind;
    this.#upkeep = upkeep;
  }

  /** What is shown; null while nothing is. */
  get current(): T | null {
    return this.#current;
  }
  get enabled(): boolean {
    return this.#current !== null;
  }
  /** null while nothing is shown, and for an until-ended document. */
  get expireOn(): Timestamp | null {
    return this.#expireOn;
  }
  /** Whether the shown document stays until staff end it. */
  get untilEnded(): boolean {
    return this.#untilEnded;
  }
  get timerPending(): boolean {
    return this.#timer.pending;
  }

  /** The listener's document; the upkeep writes go to the snapshots' own. */
  attach(_ref: DocumentReference): void {}

  readonly snapshotHandler = (snapshot: DocumentSnapshot): void => {
    if (!snapshot.exists()) {
      this.reset();
      this.#timer.cancel();
      return;
    }
    const data = snapshot.data() as Record<string, unknown>;
    let reading: DocumentReading<T> | null;
    try {
      reading = this.#kind.read(data);
    } catch (error) {
      if (!(error instanceof FieldError)) throw error;
      this.reset();
      reportSkippedDocument(snapshot.ref.path, error);
      return;
    }
    // A timer left from an earlier document still deletes this one.
    if (reading === null) {
      this.reset();
      return;
    }
    if (reading.untilEnded === true) {
      // A timer of an earlier document must not hide this one.
      this.#timer.cancel();
      this.#current = reading.value;
      this.#expireOn = null;
      this.#untilEnded = true;
      return;
    }
    if (reading.expireAt === null) {
      this.reset();
      if (this.#upkeep) this.#kind.withoutExpiry(snapshot.ref);
      return;
    }
    if (reading.expireAt - Date.now() <= 0) {
      this.reset();
      if (this.#upkeep) deleteExpired(snapshot.ref);
      return;
    }
    this.#current = reading.value;
    this.#expireOn = data["expireOn"] as Timestamp;
    this.#untilEnded = false;
    const ref = snapshot.ref;
    this.#timer.start(reading.expireAt, () => {
      this.reset();
      if (this.#upkeep) deleteExpired(ref);
    });
  };

  /** Shows nothing; a pending expiry still deletes its document. */
  reset(): void {
    this.#current = null;
    this.#expireOn = null;
    this.#untilEnded = false;
  }

  /** Drops the pending timer too; for a store that starts over. */
  stop(): void {
    this.#timer.cancel();
    this.reset();
  }
}
