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

export interface ListenerOptions {
  resubscribeDelayMs: number;
  /** Told of every failure, before the listener is started again. */
  onFailure?: (error: FirestoreError) => void;
}

/**
 * Keeps one listener alive: a handler that throws is reported and the next
 * snapshot still arrives; a listener that fails is started again later.
 */
function keepListening(
  name: string,
  subscribe: Subscribe,
  reset: () => void,
  options: ListenerOptions,
): Unsubscribe {
  const { resubscribeDelayMs, onFailure } = options;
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
      onFailure?.(error);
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
  options: ListenerOptions,
): Unsubscribe {
  const ref = collection(db, name);
  sink.attach(ref);
  return keepListening(
    name,
    (onError) => onSnapshot(ref, guarded(name, sink.snapshotHandler), onError),
    () => sink.reset(),
    options,
  );
}

function listenToDocument(
  db: Firestore,
  path: string,
  sink: DocumentSink,
  options: ListenerOptions,
): Unsubscribe {
  const ref = doc(db, path);
  sink.attach(ref);
  return keepListening(
    path,
    (onError) => onSnapshot(ref, guarded(path, sink.snapshotHandler), onError),
    () => sink.reset(),
    options,
  );
}

/** Starts the four content listeners into `sinks`; returns what stops them. */
export function startContentListeners(
  db: Firestore,
  sinks: ContentSinks,
  {
    resubscribeDelayMs = RESUBSCRIBE_DELAY_MS,
    onFailure,
  }: Partial<ListenerOptions> = {},
): Unsubscribe {
  const options = { resubscribeDelayMs, onFailure };
  const stops = [
    listenToCollection(db, "changes", sinks.changes, options),
    listenToCollection(db, "informations", sinks.informations, options),
    listenToDocument(db, "store/live", sinks.live, options),
    listenToDocument(db, "store/overlayalert", sinks.overlayAlert, options),
  ];
  return () => stops.forEach((stop) => stop());
}
