// The listeners that fill the display's stores. They start once after sign-in
// and stay for the life of the page, whichever view is shown.
import {
  collection,
  doc,
  onSnapshot,
  type DocumentSnapshot,
  type Firestore,
  type FirestoreError,
  type QuerySnapshot,
  type Unsubscribe,
} from "firebase/firestore";
import { changesStore } from "../stores/changes.svelte";
import { informationsStore } from "../stores/informations.svelte";
import { liveStore } from "../stores/live.svelte";
import { overlayAlertStore } from "../stores/overlayalert.svelte";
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

interface Store<T> {
  snapshotHandler(snapshot: T): void;
  reset(): void;
}

function listenToCollection(
  db: Firestore,
  name: string,
  store: Store<QuerySnapshot>,
  resubscribeDelayMs: number,
): Unsubscribe {
  return keepListening(
    name,
    (onError) =>
      onSnapshot(
        collection(db, name),
        guarded(name, store.snapshotHandler),
        onError,
      ),
    () => store.reset(),
    resubscribeDelayMs,
  );
}

function listenToDocument(
  db: Firestore,
  path: string,
  store: Store<DocumentSnapshot>,
  resubscribeDelayMs: number,
): Unsubscribe {
  return keepListening(
    path,
    (onError) =>
      onSnapshot(doc(db, path), guarded(path, store.snapshotHandler), onError),
    () => store.reset(),
    resubscribeDelayMs,
  );
}

/** Starts the four content listeners; returns what stops them (tests only). */
export function startContentListeners(
  db: Firestore,
  resubscribeDelayMs = RESUBSCRIBE_DELAY_MS,
): Unsubscribe {
  changesStore.collection = collection(db, "changes");
  informationsStore.collection = collection(db, "informations");
  liveStore.ref = doc(db, "store/live");
  overlayAlertStore.ref = doc(db, "store/overlayalert");
  const delay = resubscribeDelayMs;
  const stops = [
    listenToCollection(db, "changes", changesStore, delay),
    listenToCollection(db, "informations", informationsStore, delay),
    listenToDocument(db, "store/live", liveStore, delay),
    listenToDocument(db, "store/overlayalert", overlayAlertStore, delay),
  ];
  return () => stops.forEach((stop) => stop());
}
