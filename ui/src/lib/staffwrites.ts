// Every write of the management panel, through the staff app's Firestore.
// Each one names its writer (editedBy, the staff uid) and the server's time of
// the write (editedAt), and goes in one batch with its audit entry
// (audit/{id}: who, when, what and a short summary), so neither is stored
// without the other. Each rejects when the write is refused or fails.
import {
  collection,
  doc,
  getDoc,
  runTransaction,
  serverTimestamp,
  Timestamp,
  writeBatch,
  type DocumentData,
  type DocumentReference,
  type WriteBatch,
} from "firebase/firestore";
import { localDay, shortDay } from "./calendar";
import type { StaffSession } from "./staffsession";
import type { Priority } from "./types";

export type AuditAction = "create" | "update" | "delete" | "restore";

/** The longest summary firestore.rules accepts, in characters. */
export const MAX_SUMMARY_LENGTH = 200;

// Control characters, line and paragraph separators, and the invisible
// characters that reorder or hide text (bidirectional overrides and
// isolates, zero-width characters): a summary is one plain line.
const UNPRINTABLE =
  /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]+/g;

/**
 * A summary as it is stored: one line of plain text (staff text stays text:
 * the log draws it as such, never as HTML), at most 200 characters, cut
 * with "…" and never inside a character.
 */
export function auditSummary(text: string): string {
  const line = text.replace(UNPRINTABLE, " ").replace(/\s+/g, " ").trim();
  if (line.length <= MAX_SUMMARY_LENGTH) return line;
  let cut = line.slice(0, MAX_SUMMARY_LENGTH - 1);
  if (/[\ud800-\udbff]$/.test(cut)) cut = cut.slice(0, -1);
  return `${cut.trimEnd()}…`;
}

/** The two fields of every staff write of content. */
export function editStamp(session: StaffSession): DocumentData {
  return { editedBy: session.uid, editedAt: serverTimestamp() };
}

function auditEntry(
  session: StaffSession,
  ref: DocumentReference,
  action: AuditAction,
  summary: string,
): DocumentData {
  return {
    at: serverTimestamp(),
    by: session.uid,
    label: session.label,
    action,
    path: ref.path,
    summary: auditSummary(summary),
  };
}

/** Commits `write` with the audit entry of `action` on `ref`. */
async function commitAudited(
  session: StaffSession,
  ref: DocumentReference,
  action: AuditAction,
  summary: string,
  write: (batch: WriteBatch) => void,
): Promise<void> {
  const batch = writeBatch(session.db);
  write(batch);
  batch.set(
    doc(collection(session.db, "audit")),
    auditEntry(session, ref, action, summary),
  );
  await batch.commit();
}

// -- edits that never overwrite someone else's ---------------------------------

/** Why an edit was not saved: the document is gone, or was written since it was opened. */
export class EditConflictError extends Error {
  constructor(readonly reason: "deleted" | "changed") {
    super(`The document was ${reason} since it was opened`);
    this.name = "EditConflictError";
  }
}

/** Whether two documents' data are the same (timestamps by value). */
export function sameData(a: unknown, b: unknown): boolean {
  if (a instanceof Timestamp || b instanceof Timestamp)
    return a instanceof Timestamp && b instanceof Timestamp && a.isEqual(b);
  if (Array.isArray(a) || Array.isArray(b))
    return (
      Array.isArray(a) &&
      Array.isArray(b) &&
      a.length === b.length &&
      a.every((item, i) => sameData(item, b[i]))
    );
  if (a && b && typeof a === "object" && typeof b === "object") {
    const keys = Object.keys(a);
    return (
      keys.length === Object.keys(b).length &&
      keys.every(
        (key) =>
          key in b &&
          sameData(
            (a as Record<string, unknown>)[key],
            (b as Record<string, unknown>)[key],
          ),
      )
    );
  }
  return a === b;
}

/**
 * A document as an edit dialog opens it (from the server, or the cache
 * offline); null when it is gone. The edit is saved only if it is still so.
 */
export async function openForEdit(
  session: StaffSession,
  collection_: DraftCollection,
  id: string,
): Promise<DocumentData | null> {
  const snapshot = await getDoc(doc(session.db, collection_, id));
  return snapshot.exists() ? snapshot.data() : null;
}

/**
 * Replaces `ref` with `data` and writes the audit entry, in a transaction
 * that first reads the document and rejects with an EditConflictError when
 * it is gone or differs from `opened` (someone deleted or saved it since;
 * null: it was gone already when the dialog opened).
 */
async function replaceIfUnchanged(
  session: StaffSession,
  ref: DocumentReference,
  opened: DocumentData | null,
  summary: string,
  data: DocumentData,
): Promise<void> {
  if (opened === null) throw new EditConflictError("deleted");
  await runTransaction(session.db, async (transaction) => {
    const now = await transaction.get(ref);
    if (!now.exists()) throw new EditConflictError("deleted");
    if (!sameData(now.data(), opened)) throw new EditConflictError("changed");
    transaction.set(ref, data);
    transaction.set(
      doc(collection(session.db, "audit")),
      auditEntry(session, ref, "update", summary),
    );
  });
}

/**
 * Writes a document just deleted back as it was, with the same id (an undo),
 * audited as a restore; a fresh stamp names who restored it.
 */
export function restoreDocument(
  session: StaffSession,
  collection_: DraftCollection,
  id: string,
  data: DocumentData,
  summary: string,
): Promise<void> {
  const ref = doc(session.db, collection_, id);
  return commitAudited(session, ref, "restore", summary, (batch) =>
    batch.set(ref, { ...data, ...editStamp(session) }),
  );
}

/** The collections whose new documents get their id before the first try. */
export type DraftCollection = "changes" | "informations";

/** A new document id of `collection`, chosen here (no write). */
export function newDocumentId(
  session: StaffSession,
  collection_: DraftCollection,
): string {
  return doc(collection(session.db, collection_)).id;
}

// -- changes ------------------------------------------------------------------

export const SWITCH_DOC_ID = "disableActivityBar";

export interface ChangeFields {
  lesson: number;
  subject: string;
  from: string;
  to: string;
  room: string;
  /** The note as typed; its line breaks are stored as "<br>". */
  note: string;
  /**
   * The school day it is for ("YYYY-MM-DD"); absent: today. A change for
   * today is stored without one, as before: the day of its timestamp, by
   * each screen's clock, which keeps a panel in another time zone (or a
   * screen not yet updated) from disagreeing about which day "today" is.
   */
  day?: string;
}

/** What the log says of a change: its lesson and subject. */
export function changeSummary(
  lesson: number | string,
  subject: string,
): string {
  return `${lesson}. óra, ${subject}`;
}

/** " (2026. 12. 21.)" for a day other than today (by this machine's clock), else "". */
function dayNote(day: string | null | undefined): string {
  return day && day !== localDay(Date.now()) ? ` (${shortDay(day)})` : "";
}

/**
 * `id`: the document's id, chosen before the first try (newDocumentId) so
 * that a retry writes the same document; absent: a new one.
 */
export function addChange(
  session: StaffSession,
  fields: ChangeFields,
  id: string = newDocumentId(session, "changes"),
): Promise<void> {
  const ref = doc(session.db, "changes", id);
  const dated = dayNote(fields.day);
  return commitAudited(
    session,
    ref,
    "create",
    `Helyettesítés${dated}: ${changeSummary(fields.lesson, fields.subject)}`,
    (batch) =>
      batch.set(ref, {
        ...changeData(fields, dated !== ""),
        timestamp: Timestamp.now(),
        ...editStamp(session),
      }),
  );
}

/** A change's fields as stored. */
function changeData(fields: ChangeFields, dated: boolean): DocumentData {
  return {
    lesson: fields.lesson,
    subject: fields.subject,
    from: fields.from,
    to: fields.to,
    room: fields.room,
    description: fields.note.replace(/\r\n|\r|\n/g, "<br>"),
    ...(dated ? { day: fields.day } : {}),
  };
}

/**
 * Replaces a change, keeping when it was first entered; `opened` as for
 * editInformation, and the same EditConflictError.
 */
export function editChange(
  session: StaffSession,
  id: string,
  fields: ChangeFields,
  opened: DocumentData | null,
): Promise<void> {
  const dated = dayNote(fields.day);
  return replaceIfUnchanged(
    session,
    doc(session.db, "changes", id),
    opened,
    `Helyettesítés módosítva${dated}: ${changeSummary(fields.lesson, fields.subject)}`,
    {
      ...changeData(fields, dated !== ""),
      timestamp: firstEntered(opened),
      ...editStamp(session),
    },
  );
}

/** `shown`: the change as the panel lists it (and the day it is for), for the log. */
export function removeChange(
  session: StaffSession,
  id: string,
  shown: { lesson: number | string; subject: string; day?: string | null },
): Promise<void> {
  const ref = doc(session.db, "changes", id);
  return commitAudited(
    session,
    ref,
    "delete",
    `Helyettesítés törölve${dayNote(shown.day)}: ${changeSummary(shown.lesson, shown.subject)}`,
    (batch) => batch.delete(ref),
  );
}

/** Undoes removeChange: `data` as read before the removal, `shown` as there. */
export function restoreChange(
  session: StaffSession,
  id: string,
  data: DocumentData,
  shown: { lesson: number | string; subject: string; day?: string | null },
): Promise<void> {
  return restoreDocument(
    session,
    "changes",
    id,
    data,
    `Helyettesítés visszaállítva${dayNote(shown.day)}: ${changeSummary(shown.lesson, shown.subject)}`,
  );
}

/** Turns the irregular-timetable switch (which hides the status bar) on or off. */
export function setStatusBarSwitch(
  session: StaffSession,
  hide: boolean,
): Promise<void> {
  const ref = doc(session.db, "changes", SWITCH_DOC_ID);
  return hide
    ? commitAudited(
        session,
        ref,
        "create",
        "Rendhagyó órarend bekapcsolva (a státusz sáv rejtve)",
        (batch) => batch.set(ref, { active: true, ...editStamp(session) }),
      )
    : commitAudited(
        session,
        ref,
        "delete",
        "Rendhagyó órarend kikapcsolva",
        (batch) => batch.delete(ref),
      );
}

// -- notices ------------------------------------------------------------------

export interface InformationFields {
  title: string;
  /** Stored as typed. */
  description: string;
  priority: Priority;
  /** When it starts to show (epoch ms); absent or null: at once. */
  showFrom?: number | null;
  /** When it stops showing (epoch ms); absent or null: until deleted. */
  showUntil?: number | null;
}

/** A notice's fields as stored: the window's edges as timestamps, only when set. */
function informationData(fields: InformationFields): DocumentData {
  const { showFrom, showUntil, ...texts } = fields;
  return {
    ...texts,
    ...(showFrom != null ? { showFrom: Timestamp.fromMillis(showFrom) } : {}),
    ...(showUntil != null
      ? { showUntil: Timestamp.fromMillis(showUntil) }
      : {}),
  };
}

/** A notice in the log: its title, or that it has none. */
function noticeName(title: string): string {
  return title.trim() === "" ? "(cím nélkül)" : title;
}

/** `id`: as addChange's. */
export function addInformation(
  session: StaffSession,
  fields: InformationFields,
  id: string = newDocumentId(session, "informations"),
): Promise<void> {
  const ref = doc(session.db, "informations", id);
  return commitAudited(
    session,
    ref,
    "create",
    `Információ: ${noticeName(fields.title)}`,
    (batch) =>
      batch.set(ref, {
        ...informationData(fields),
        timestamp: Timestamp.now(),
        ...editStamp(session),
      }),
  );
}

/** The time a document was first entered, kept by an edit (now when unknown). */
function firstEntered(opened: DocumentData | null): Timestamp {
  const timestamp: unknown = opened?.["timestamp"];
  return timestamp instanceof Timestamp && timestamp.toMillis() > 0
    ? timestamp
    : Timestamp.now();
}

/**
 * Replaces a notice, keeping when it was first entered; `opened` is the
 * notice as the dialog opened it (openForEdit). Rejects with an
 * EditConflictError when it was deleted or saved by someone since.
 */
export function editInformation(
  session: StaffSession,
  id: string,
  fields: InformationFields,
  opened: DocumentData | null,
): Promise<void> {
  return replaceIfUnchanged(
    session,
    doc(session.db, "informations", id),
    opened,
    `Információ módosítva: ${noticeName(fields.title)}`,
    {
      ...informationData(fields),
      timestamp: firstEntered(opened),
      ...editStamp(session),
    },
  );
}

export function removeInformation(
  session: StaffSession,
  id: string,
  title: string,
): Promise<void> {
  const ref = doc(session.db, "informations", id);
  return commitAudited(
    session,
    ref,
    "delete",
    `Információ törölve: ${noticeName(title)}`,
    (batch) => batch.delete(ref),
  );
}

/** Undoes removeInformation: `data` as read before the removal. */
export function restoreInformation(
  session: StaffSession,
  id: string,
  data: DocumentData,
  title: string,
): Promise<void> {
  return restoreDocument(
    session,
    "informations",
    id,
    data,
    `Információ visszaállítva: ${noticeName(title)}`,
  );
}

// -- the live broadcast and the overlay alert ---------------------------------

export interface AlertFields {
  content: string;
  backgroundColor: string;
  color: string;
  icon: string;
}

function expiringIn(seconds: number): Timestamp {
  return Timestamp.fromMillis(Date.now() + seconds * 1000);
}

/** Replaces store/live with a broadcast of `content` for `seconds`. */
export function sendLive(
  session: StaffSession,
  content: string,
  seconds: number,
): Promise<void> {
  const ref = doc(session.db, "store", "live");
  return commitAudited(
    session,
    ref,
    "create",
    `Élő információ: ${content}`,
    (batch) =>
      batch.set(ref, {
        content,
        expireOn: expiringIn(seconds),
        ...editStamp(session),
      }),
  );
}

/** Ends the broadcast on every screen. */
export function endLive(session: StaffSession): Promise<void> {
  const ref = doc(session.db, "store", "live");
  return commitAudited(
    session,
    ref,
    "delete",
    "Élő információ törölve",
    (batch) => batch.delete(ref),
  );
}

/** An alert that stays until staff end it, instead of a number of seconds. */
export const UNTIL_ENDED = "untilEnded";
/** How long an alert stays: a number of seconds, or UNTIL_ENDED. */
export type AlertDuration = number | typeof UNTIL_ENDED;

/**
 * The expiry an until-ended alert carries beside `untilEnded: true`: the
 * last day Firestore stores (firestore.rules requires exactly this). Screens
 * that predate the field show the alert until then, which is never; the ones
 * that know it ignore the expiry.
 */
export const UNTIL_ENDED_EXPIRY = Timestamp.fromMillis(Date.UTC(9999, 11, 31));

/** Replaces store/overlayalert with `fields` for `duration`. */
export function sendAlert(
  session: StaffSession,
  fields: AlertFields,
  duration: AlertDuration,
): Promise<void> {
  const ref = doc(session.db, "store", "overlayalert");
  const untilEnded = duration === UNTIL_ENDED;
  const lasting = untilEnded
    ? { expireOn: UNTIL_ENDED_EXPIRY, untilEnded: true }
    : { expireOn: expiringIn(duration) };
  return commitAudited(
    session,
    ref,
    "create",
    `Figyelmeztetés${untilEnded ? " (visszavonásig)" : ""}: ${fields.content}`,
    (batch) => batch.set(ref, { ...fields, ...lasting, ...editStamp(session) }),
  );
}

/** Ends the alert on every screen. */
export function endAlert(session: StaffSession): Promise<void> {
  const ref = doc(session.db, "store", "overlayalert");
  return commitAudited(
    session,
    ref,
    "delete",
    "Figyelmeztetés befejezve",
    (batch) => batch.delete(ref),
  );
}

// -- the access keys (administrators) ----------------------------------------

export interface AccessKeyDocument {
  tokens: string[];
  adminTokens: string[];
  /** Key -> label, only for keys of the two lists. */
  labels: Record<string, string>;
}

/**
 * Writes the key lists and their labels. The document's shape is fixed by
 * the rules (no stamp), so only its audit entry says who saved it; the log
 * counts the keys and never names one.
 */
export function saveAccessKeyDocument(
  session: StaffSession,
  keys: AccessKeyDocument,
): Promise<void> {
  const ref = doc(session.db, "store", "auth");
  const listed = new Set([...keys.tokens, ...keys.adminTokens]);
  const labels = Object.fromEntries(
    Object.entries(keys.labels).filter(([key]) => listed.has(key)),
  );
  const data: DocumentData = {
    tokens: keys.tokens,
    adminTokens: keys.adminTokens,
  };
  if (Object.keys(labels).length > 0) data["labels"] = labels;
  return commitAudited(
    session,
    ref,
    "update",
    `Hozzáférési kulcsok mentve: ${keys.tokens.length} kulcs, ${Object.keys(labels).length} címke`,
    (batch) => batch.set(ref, data),
  );
}
