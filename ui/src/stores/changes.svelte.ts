// The day's timetable changes: one display item per document of `changes`,
// ordered by lesson, plus the irregular-timetable switch that hides the
// status bar.
import {
  addDoc,
  deleteDoc,
  doc,
  setDoc,
  Timestamp,
  type CollectionReference,
  type DocumentChange,
  type QuerySnapshot,
} from "firebase/firestore";
import { SvelteMap } from "svelte/reactivity";
import { statusStore } from "./status.svelte";
import { escapeHtml } from "../utils/sanitize";
import {
  FieldError,
  optionalMillis,
  optionalText,
  reportSkippedDocument,
} from "../lib/docfields";

/** What the changes and informations stores hold per document, and what DataItem draws. */
export interface DisplayItem {
  title: string;
  /** An HTML fragment, sanitised when drawn. */
  content?: string;
  priority: 0 | 1 | 2;
  hidden?: boolean;
  attributes: Record<string, string | number>;
}

export const SWITCH_DOC_ID = "disableActivityBar";

export const INCORRECT_CHANGE_WARNING =
  "[STORE] A change was incorrectly registered and did not appear. Please check the management interface and delete this item.";

/** A lesson given as a number or as decimal digits; "" when absent. */
function lessonOf(data: Record<string, unknown>): number | string {
  const value = data["lesson"];
  if (value === undefined || value === null || value === "") return "";
  if (typeof value === "number" && Number.isInteger(value) && value >= 0)
    return value;
  if (typeof value === "string" && /^\s*\d+\s*$/.test(value))
    return value.trim();
  throw new FieldError("lesson", "a lesson number", value);
}

export type ChangeItemResult =
  { item: DisplayItem } | { incomplete: true } | { error: FieldError };

/** Builds the display item of one change document. */
export function buildChangeItem(
  id: string,
  data: Record<string, unknown>,
): ChangeItemResult {
  let lesson: number | string;
  let subject, from, to, room, note: string;
  let timestamp: number | null;
  try {
    lesson = lessonOf(data);
    subject = optionalText(data, "subject");
    from = optionalText(data, "from");
    to = optionalText(data, "to");
    room = optionalText(data, "room");
    note = optionalText(data, "description");
    timestamp = optionalMillis(data, "timestamp");
  } catch (error) {
    if (error instanceof FieldError) return { error };
    throw error;
  }
  if (lesson === "" || subject === "") return { incomplete: true };

  // An undated change belongs to no day: the next morning's scan removes it.
  const attributes: DisplayItem["attributes"] = {
    docid: id,
    timestamp: timestamp ?? 0,
    lesson,
    subject,
  };
  if (note !== "") attributes["description"] = note;
  let title = `${lesson}. óra - ${subject}`;
  let content: string | undefined;
  let priority: DisplayItem["priority"];

  // Room and teacher are plain text inside the HTML content; the note is HTML.
  const [roomHtml, toHtml] = [escapeHtml(room), escapeHtml(to)];
  if (note.toLowerCase().includes("teremcsere") && from && to && room) {
    content = `<b>Teremcsere:</b> ${roomHtml} -> ${toHtml}`;
    title += ` (${from})`;
    priority = 2;
  } else {
    if (from) {
      attributes["from"] = from;
      title += ` (${from})`;
    }
    if (to) {
      attributes["to"] = to;
      content = `<b>Helyettesíti</b> ${toHtml}`;
    }
    if (to.toLowerCase() === "elmarad") {
      content = "<b>Az óra elmarad</b>";
      priority = 2;
    } else {
      priority = 1;
    }
    if (room) {
      attributes["room"] = room;
      content = to ? `${content} (Terem: ${roomHtml})` : `Terem: ${roomHtml}`;
    }
    if (note) {
      content = content ? `${content}<br><b>${note}</b>` : `<b>${note}</b>`;
    }
  }
  const item: DisplayItem = { title: title.trim(), priority, attributes };
  if (content !== undefined) item.content = content;
  return { item };
}

function lessonNumber(item: DisplayItem): number {
  return Number.parseInt(String(item.attributes["lesson"]), 10);
}

/** Lesson 0 first, then by lesson; equal lessons keep the map's order. */
export function sortChanges(items: DisplayItem[]): DisplayItem[] {
  const key = (item: DisplayItem) => {
    const lesson = lessonNumber(item);
    return lesson === 0 ? -Infinity : lesson;
  };
  return items.slice().sort((a, b) => key(a) - key(b));
}

/** Still ahead or running at this point of the day. */
export function isRelevant(
  item: DisplayItem,
  machinePeriodIndex: number,
): boolean {
  return !(Number(item.attributes["lesson"]) < machinePeriodIndex);
}

function sameLocalDay(a: number, b: number): boolean {
  return new Date(a).toDateString() === new Date(b).toDateString();
}

class ChangesStore {
  readonly changes = new SvelteMap<string, DisplayItem>();
  _hideStatusBar = $state(false);
  /** The last switch write through `hideStatusBar` was refused. */
  switchWriteFailed = $state(false);
  /** The collection the listener follows; writes go there. */
  collection: CollectionReference | null = null;
  /** Whether the listener has delivered the collection from the server once. */
  listed = false;
  /** A scan asked for before that: the time it was asked at. */
  pendingScanAt: number | null = null;

  readonly sortedChanges = $derived(sortChanges([...this.changes.values()]));
  readonly realCount = $derived(
    this.sortedChanges.filter((item) =>
      isRelevant(item, statusStore.machinePeriodIndex),
    ).length,
  );

  get hideStatusBar(): boolean {
    return this._hideStatusBar;
  }

  /** Asks Firestore to change the switch; the listener reports the result. */
  set hideStatusBar(value: boolean) {
    writeStatusBarSwitch(value).then(
      () => (this.switchWriteFailed = false),
      (error: unknown) => {
        console.warn("[STORE] Writing the status bar switch failed:", error);
        this.switchWriteFailed = true;
      },
    );
  }

  readonly snapshotHandler = (snapshot: QuerySnapshot): void => {
    for (const change of snapshot.docChanges()) this.apply(change);
    if (this.listed || snapshot.metadata.fromCache) return;
    this.listed = true;
    if (this.pendingScanAt !== null) {
      const at = this.pendingScanAt;
      this.pendingScanAt = null;
      scanAndRemoveExpiredChanges(at);
    }
  };

  private apply(change: DocumentChange): void {
    const id = change.doc.id;
    const data = change.doc.data() as Record<string, unknown>;
    if (id === SWITCH_DOC_ID) {
      this._hideStatusBar =
        change.type !== "removed" && data["active"] === true;
      return;
    }
    if (change.type === "removed") {
      this.changes.delete(id);
      return;
    }
    console.debug("[STORE] New docChange in changes store", id, data);
    const result = buildChangeItem(id, data);
    if ("item" in result) this.changes.set(id, result.item);
    else if ("incomplete" in result) console.warn(INCORRECT_CHANGE_WARNING);
    else reportSkippedDocument(`changes/${id}`, result.error);
  }

  /** Empties the store; the listener fills it again from its first snapshot. */
  reset(): void {
    this.changes.clear();
    this._hideStatusBar = false;
    this.listed = false;
  }
}

export const changesStore = new ChangesStore();

/** Changes the switch in Firestore unless it already has that value; rejects when the write fails. */
export async function writeStatusBarSwitch(value: boolean): Promise<void> {
  if (value === changesStore._hideStatusBar) return;
  const collection = changesStore.collection;
  if (!collection) throw new Error("The changes listener has not started");
  const ref = doc(collection, SWITCH_DOC_ID);
  if (value) await setDoc(ref, { active: true });
  else await deleteDoc(ref);
}

/** Deletes the documents of stored changes that are not from today. */
export function scanAndRemoveExpiredChanges(now: number = Date.now()): void {
  // At a start before the first lesson the first tick comes before the
  // listener's first listing; scanning an empty store would leave the
  // previous day's changes on screen all day.
  if (!changesStore.listed) {
    changesStore.pendingScanAt = now;
    return;
  }
  const collection = changesStore.collection;
  if (!collection) return;
  for (const [id, item] of changesStore.changes) {
    if (sameLocalDay(Number(item.attributes["timestamp"]), now)) continue;
    console.log("[STORE] Removing expired change:", id);
    deleteDoc(doc(collection, id)).catch((error: unknown) =>
      console.warn("[STORE] Removing an expired change failed:", id, error),
    );
  }
}

export interface ChangeFields {
  lesson: number;
  subject: string;
  from: string;
  to: string;
  room: string;
  /** The note as typed; its line breaks are stored as "<br>". */
  note: string;
}

function changesCollection(): CollectionReference {
  const collection = changesStore.collection;
  if (!collection) throw new Error("The changes listener has not started");
  return collection;
}

/** Adds a change as the management panel enters it; rejects when the write fails. */
export async function addChange(fields: ChangeFields): Promise<void> {
  await addDoc(changesCollection(), {
    lesson: fields.lesson,
    subject: fields.subject,
    from: fields.from,
    to: fields.to,
    room: fields.room,
    description: fields.note.replace(/\r\n|\r|\n/g, "<br>"),
    timestamp: Timestamp.now(),
  });
}

export async function removeChange(id: string): Promise<void> {
  await deleteDoc(doc(changesCollection(), id));
}
