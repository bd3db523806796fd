// The full-window alert: the document store/overlayalert, shown until its
// expireOn and then deleted by the first display whose timer fires.
import {
  deleteDoc,
  setDoc,
  Timestamp,
  type DocumentReference,
  type DocumentSnapshot,
} from "firebase/firestore";
import { deleteExpired } from "./live.svelte";
import {
  FieldError,
  optionalText,
  optionalWholeSeconds,
  reportSkippedDocument,
} from "../lib/docfields";
import { ExpiryTimer } from "../lib/expirytimer";

interface Alert {
  content: string;
  backgroundColor: string;
  color: string;
  icon: string;
  expireAt: number | null;
}

function readAlert(data: Record<string, unknown>): Alert {
  return {
    content: optionalText(data, "content"),
    backgroundColor: optionalText(data, "backgroundColor"),
    color: optionalText(data, "color"),
    icon: optionalText(data, "icon"),
    expireAt: optionalWholeSeconds(data, "expireOn"),
  };
}

class OverlayAlertStore {
  /** The document the listener follows; writes go there. */
  ref: DocumentReference | null = null;
  enabled = $state(false);
  content = $state<string | null>(null);
  expireOn = $state<Timestamp | null>(null);
  backgroundColor = $state<string | null>(null);
  color = $state<string | null>(null);
  icon = $state<string | null>(null);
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
    let alert: Alert;
    try {
      alert = readAlert(data);
    } catch (error) {
      if (!(error instanceof FieldError)) throw error;
      this.reset();
      reportSkippedDocument(snapshot.ref.path, error);
      return;
    }
    if (alert.expireAt === null || alert.expireAt - Date.now() <= 0) {
      this.reset();
      deleteExpired(snapshot.ref);
      return;
    }
    this.enabled = true;
    this.content = alert.content;
    this.expireOn = data["expireOn"] as Timestamp;
    this.backgroundColor = alert.backgroundColor;
    this.color = alert.color;
    this.icon = alert.icon;
    const ref = snapshot.ref;
    this.timer.start(alert.expireAt, () => {
      this.reset();
      deleteExpired(ref);
    });
  };

  reset(): void {
    this.enabled = false;
    this.content = null;
    this.expireOn = null;
    this.backgroundColor = null;
    this.color = null;
    this.icon = null;
  }

  stop(): void {
    this.timer.cancel();
    this.reset();
  }
}

export const overlayAlertStore = new OverlayAlertStore();

export interface AlertFields {
  content: string;
  backgroundColor: string;
  color: string;
  icon: string;
}

function alertRef(): DocumentReference {
  if (!overlayAlertStore.ref)
    throw new Error("The overlay alert listener has not started");
  return overlayAlertStore.ref;
}

export async function sendAlert(
  fields: AlertFields,
  seconds: number,
): Promise<void> {
  await setDoc(alertRef(), {
    ...fields,
    expireOn: Timestamp.fromMillis(Date.now() + seconds * 1000),
  });
}

export async function endAlert(): Promise<void> {
  await deleteDoc(alertRef());
}
