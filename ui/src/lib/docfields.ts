// Reading fields of Firestore documents written by people and other programs:
// a field of the wrong type is a value, never an exception in a listener.
import { Timestamp } from "firebase/firestore";
import { isDay } from "./calendar";
import { reportError } from "../utils/crashreport";

/** A document field of an unexpected type. */
export class FieldError extends Error {
  constructor(field: string, expected: string, value: unknown) {
    super(
      `field "${field}" should be ${expected}, found ${value === null ? "null" : typeof value}`,
    );
    this.name = "FieldError";
  }
}

type Data = Record<string, unknown>;

/** Text that may be absent: absent or null reads as "". */
export function optionalText(data: Data, field: string): string {
  const value = data[field];
  if (value === undefined || value === null) return "";
  if (typeof value !== "string") throw new FieldError(field, "text", value);
  return value;
}

function optionalTimestamp(data: Data, field: string): Timestamp | null {
  const value = data[field];
  if (value === undefined || value === null) return null;
  if (!(value instanceof Timestamp))
    throw new FieldError(field, "a timestamp", value);
  return value;
}

/** A timestamp in milliseconds since the epoch; null when absent. */
export function optionalMillis(data: Data, field: string): number | null {
  return optionalTimestamp(data, field)?.toMillis() ?? null;
}

/** A timestamp at whole-second precision, in milliseconds; null when absent. */
export function optionalWholeSeconds(data: Data, field: string): number | null {
  const timestamp = optionalTimestamp(data, field);
  return timestamp === null ? null : timestamp.seconds * 1000;
}

/** A day "YYYY-MM-DD" (a date that exists); null when absent. */
export function optionalDay(data: Data, field: string): string | null {
  const value = data[field];
  if (value === undefined || value === null) return null;
  if (!isDay(value))
    throw new FieldError(field, 'a date written "YYYY-MM-DD"', value);
  return value;
}

export function optionalBoolean(data: Data, field: string): boolean | null {
  const value = data[field];
  if (value === undefined || value === null) return null;
  if (typeof value !== "boolean")
    throw new FieldError(field, "a boolean", value);
  return value;
}

/** Logs and reports a document that a store had to skip. */
export function reportSkippedDocument(path: string, error: unknown): void {
  const reason = error instanceof Error ? error.message : String(error);
  console.warn(`[STORE] Skipped the document ${path}: ${reason}`);
  reportError(error instanceof Error ? error : new Error(reason), {
    document: path,
  });
}
