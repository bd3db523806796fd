// The listeners that fill the content stores. The display's start once after
// sign-in and stay for the life of the page, whichever view is shown; the
// management panel starts its own on the staff app's Firestore and stops them
// when staff leave. The stores are given to them (`ContentSinks`): this layer
// imports none.
import {
  collection,
  doc,
  onSnapshot,
  type CollectionReference,
  type DocumentReference,
  type DocumentSnapshot,
  type Firestore,
  type FirestoreError,
  type QuerySnapshot,
  type Unsubscribe,
} from "firebase/firestore";
import { reportError } from "../utils/crashreport";

/** The SDK recovers from network loss by itself; an error ends a listener for good. */
export const RESUBSCRIBE_DELAY_MS = 30_000;

type Subscribe = (onError: (error: FirestoreError) => void) => Unsubscribe;

/**
 * Keeps one listener alive: a handler that throws is reported and the next
 * snapshot still arrives; a listener that fails is started again later.
 */
function keepListening(
  name: string,
  subscribe: Subscribe,
  reset: () => void,
  resubscribeDelayMs: number,
): Unsubscribe {
  let unsubscribe: Unsubscribe = () => undefined;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const start = (restart: boolean) => {
    // A new listener lists every document afresh; removals it missed are dropped this way.
    if (restart) reset();
    retry = null;
    unsubscribe = subscribe((error) => {
      console.error(`[STORE] The ${name} listener failed:`, error);
      reportError(error, { listener: name });
      if (!stopped) retry = setTimeout(() => start(true), resubscribeDelayMs);
    });
  };
  start(false);
  return () => {
    stopped = true;
    if (retry !== null) clearTimeout(retry);
    unsubscribe();
  };
}

function guarded<T>(name: string, handler: (snapshot: T) => void) {
  return (snapshot: T) => {
    try {
      handler(snapshot);
    } catch (error) {
      console.error(`[STORE] Handling a ${name} snapshot failed:`, error);
      reportError(error, { listener: name });
    }
  };
}

/** What a listener feeds: the store of one collection or document. */
export interface Sink<Ref, Snapshot> {
  /** Where the listener reads; the store writes there too. */
  attach(ref: Ref): void;
  /** Takes each snapshot; it must be bound to its store. */
  readonly snapshotHandler: (snapshot: Snapshot) => void;
  /** Empties the store before a new listener lists everything afresh. */
  reset(): void;
}

export type CollectionSink = Sink<CollectionReference, QuerySnapshot>;
export type DocumentSink = Sink<DocumentReference, DocumentSnapshot>;

/** The stores that the four content listeners fill. */
export interface ContentSinks {
  changes: CollectionSink;
  informations: CollectionSink;
  live: DocumentSink;
  overlayAlert: DocumentSink;
}

function listenToCollection(
  db: Firestore,
  name: string,
  sink: CollectionSink,
  resubscribeDelayMs: number,
): Unsubscribe {
  const ref = collection(db, name);
  sink.attach(ref);
  return keepListening(
    name,
    (onError) => onSnapshot(ref, guarded(name, sink.snapshotHandler), onError),
    () => sink.reset(),
    resubscribeDelayMs,
  );
}

function listenToDocument(
  db: Firestore,
  path: string,
  sink: DocumentSink,
  resubscribeDelayMs: number,
): Unsubscribe {
  const ref = doc(db, path);
  sink.attach(ref);
  return keepListening(
    path,
    (onError) => onSnapshot(ref, guarded(path, sink.snapshotHandler), onError),
    () => sink.reset(),
    resubscribeDelayMs,
  );
}

/** Starts the four content listeners into `sinks`; returns what stops them (tests only). */
export function startContentListeners(
  db: Firestore,
  sinks: ContentSinks,
  resubscribeDelayMs = RESUBSCRIBE_DELAY_MS,
): Unsubscribe {
  const delay = resubscribeDelayMs;
  const stops = [
    listenToCollection(db, "changes", sinks.changes, delay),
    listenToCollection(db, "informations", sinks.informations, delay),
    listenToDocument(db, "store/live", sinks.live, delay),
    listenToDocument(db, "store/overlayalert", sinks.overlayAlert, delay),
  ];
  return () => stops.forEach((stop) => stop());
}
