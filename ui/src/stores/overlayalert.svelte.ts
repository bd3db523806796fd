// The full-window alert: the document store/overlayalert, shown until its
// expireOn and then deleted by the first display whose timer fires, or, with
// `untilEnded: true`, until staff delete it. Only the Boolean true counts:
// any other value leaves the expiry in force, as on a screen that predates
// the field (one that skipped the document would hide an alert).
import {
  deleteExpired,
  ExpiringDocument,
  type DocumentReading,
  type ExpiringDocumentOptions,
} from "./expiringdocument.svelte";
import { optionalText, optionalWholeSeconds } from "../lib/docfields";
import type { AlertFields } from "../lib/staffwrites";

function readAlert(
  data: Record<string, unknown>,
): DocumentReading<AlertFields> {
  // An until-ended alert's expiry is not read: no value there may hide it.
  const untilEnded = data["untilEnded"] === true;
  return {
    value: {
      content: optionalText(data, "content"),
      backgroundColor: optionalText(data, "backgroundColor"),
      color: optionalText(data, "color"),
      icon: optionalText(data, "icon"),
    },
    expireAt: untilEnded ? null : optionalWholeSeconds(data, "expireOn"),
    untilEnded,
  };
}

export class OverlayAlertStore extends ExpiringDocument<AlertFields> {
  constructor(options?: ExpiringDocumentOptions) {
    super(
      { name: "overlay alert", read: readAlert, withoutExpiry: deleteExpired },
      options,
    );
  }

  get content(): string | null {
    return this.current?.content ?? null;
  }
  get backgroundColor(): string | null {
    return this.current?.backgroundColor ?? null;
  }
  get color(): string | null {
    return this.current?.color ?? null;
  }
  get icon(): string | null {
    return this.current?.icon ?? null;
  }
}

export const overlayAlertStore = new OverlayAlertStore();
