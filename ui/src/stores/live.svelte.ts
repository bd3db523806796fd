// The live broadcast: the document store/live, shown until its expireOn and
// then deleted by the first display whose timer fires.
import { updateDoc, type DocumentReference } from "firebase/firestore";
import {
  ExpiringDocument,
  type DocumentReading,
  type ExpiringDocumentOptions,
} from "./expiringdocument.svelte";
import {
  optionalBoolean,
  optionalText,
  optionalWholeSeconds,
} from "../lib/docfields";

export const LIVE_GRID_ROWS = "grid-template-rows: 1fr auto;";

interface Broadcast {
  content: string;
}

/** null for a broadcast marked hidden, with or without an expiry. */
function readBroadcast(
  data: Record<string, unknown>,
): DocumentReading<Broadcast> | null {
  const content = optionalText(data, "content");
  const expireAt = optionalWholeSeconds(data, "expireOn");
  const hidden = optionalBoolean(data, "hidden");
  return hidden === true ? null : { value: { content }, expireAt };
}

/** A broadcast without an expiry is marked hidden (once: a hidden one is not written again). */
function hide(ref: DocumentReference): void {
  updateDoc(ref, { hidden: true }).catch((error: unknown) =>
    console.warn("[STORE] Hiding store/live failed:", error),
  );
}

export class LiveStore extends ExpiringDocument<Broadcast> {
  constructor(options?: ExpiringDocumentOptions) {
    super({ name: "live", read: readBroadcast, withoutExpiry: hide }, options);
  }

  get content(): string {
    return this.current?.content ?? "";
  }

  /** The display's grid rows while a broadcast is shown below the widgets. */
  get widgetGridTemplateRows(): string {
    return this.enabled ? LIVE_GRID_ROWS : "";
  }
}

export const liveStore = new LiveStore();
