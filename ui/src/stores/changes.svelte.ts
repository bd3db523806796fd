// Timetable changes: one display item per document of `changes`, ordered by
// lesson, plus the irregular-timetable switch that hides the status bar. A
// change is for one school day: its `day` ("YYYY-MM-DD", the school's date)
// or, without one, the local day of its `timestamp` (when it was entered).
// The display shows today's.
import {
  deleteDoc,
  doc,
  type CollectionReference,
  type DocumentChange,
  type QuerySnapshot,
} from "firebase/firestore";
import { SvelteMap } from "svelte/reactivity";
import { statusStore } from "./status.svelte";
import { escapeHtml } from "../utils/sanitize";
import { localDay } from "../lib/calendar";
import {
  FieldError,
  optionalDay,
  optionalMillis,
  optionalText,
  reportSkippedDocument,
} from "../lib/docfields";
import { SWITCH_DOC_ID } from "../lib/staffwrites";
import type { DisplayItem } from "../lib/types";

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
  let day: string | null;
  try {
    lesson = lessonOf(data);
    subject = optionalText(data, "subject");
    from = optionalText(data, "from");
    to = optionalText(data, "to");
    room = optionalText(data, "room");
    note = optionalText(data, "description");
    timestamp = optionalMillis(data, "timestamp");
    day = optionalDay(data, "day");
  } catch (error) {
    if (error instanceof FieldError) return { error };
    throw error;
  }
  if (lesson === "" || subject === "") return { incomplete: true };

  // A change with neither a day nor a timestamp belongs to no day: it is
  // shown today, and the next morning's scan removes it.
  const attributes: DisplayItem["attributes"] = {
    docid: id,
    timestamp: timestamp ?? 0,
    lesson,
    subject,
  };
  if (day !== null) attributes["day"] = day;
  if (note !== "") attributes["description"] = note;
  let title = `${lesson}. óra - ${subject}`;
  let content: string | undefined;
  let priority: DisplayItem["priority"];

  // Room and teacher are plain text inside the HTML content; the note is HTML.
  const [roomHtml, toHtml] = [escapeHtml(room), escapeHtml(to)];
  if (note.toLowerCase().includes("teremcsere") && from && to && room) {
    // The teacher stays and no one substitutes: `to` is the new room. The
    // export lists the teacher and both rooms.
    attributes["from"] = from;
    attributes["room"] = room;
    attributes["newroom"] = to;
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

/**
 * The school day a change is for: its `day`, else the local day of its
 * timestamp; null for one with neither (shown today, removed by the next scan).
 */
export function changeDay(item: DisplayItem): string | null {
  const day = item.attributes["day"];
  if (typeof day === "string") return day;
  const timestamp = Number(item.attributes["timestamp"]);
  return timestamp > 0 ? localDay(timestamp) : null;
}

/** Whether the change is for `day`; one of no day counts as `today`'s. */
export function isForDay(
  item: DisplayItem,
  day: string,
  today: string,
): boolean {
  return (changeDay(item) ?? today) === day;
}

/**
 * The display's instance follows the screen's Firestore and deletes the
 * changes of earlier days; the management panel makes one of its own that
 * follows the staff app's (the panel writes through lib/staffwrites).
 */
export class ChangesStore {
  readonly #changes = new SvelteMap<string, DisplayItem>();
  #hideStatusBar = $state(false);
  /** The collection the listener follows; the expiry scan deletes there. */
  #collection: CollectionReference | null = null;
  /** Whether the listener has delivered the collection from the server once. */
  #listed = false;
  /** A scan asked for before that: the time it was asked at. */
  #pendingScanAt: number | null = null;

  readonly #sortedChanges = $derived(
    this.changesOn(statusStore.today, statusStore.today),
  );
  readonly #realCount = $derived(
    this.#sortedChanges.filter((item) =>
      isRelevant(item, statusStore.machinePeriodIndex),
    ).length,
  );

  /** One item per change document, by document id, of every day. */
  get changes(): ReadonlyMap<string, DisplayItem> {
    return this.#changes;
  }
  /** Today's changes in lesson order (today: the status tick's day). */
  get sortedChanges(): DisplayItem[] {
    return this.#sortedChanges;
  }
  /**
   * The changes for `day` in lesson order; those of no day count as
   * `today`'s. Reactive where it is called from a reactive context.
   */
  changesOn(day: string, today: string): DisplayItem[] {
    return sortChanges(
      [...this.#changes.values()].filter((item) => isForDay(item, day, today)),
    );
  }
  /** Today's changes still ahead or running. */
  get realCount(): number {
    return this.#realCount;
  }
  /** The irregular-timetable switch as the listener last saw it. */
  get hideStatusBar(): boolean {
    return this.#hideStatusBar;
  }
  /** Where the listener reads and the expiry scan deletes. */
  attach(collection: CollectionReference): void {
    this.#collection = collection;
  }

  readonly snapshotHandler = (snapshot: QuerySnapshot): void => {
    for (const change of snapshot.docChanges()) this.#apply(change);
    if (this.#listed || snapshot.metadata.fromCache) return;
    this.#listed = true;
    if (this.#pendingScanAt !== null) {
      const at = this.#pendingScanAt;
      this.#pendingScanAt = null;
      this.scanAndRemoveExpired(at);
    }
  };

  #apply(change: DocumentChange): void {
    const id = change.doc.id;
    const data = change.doc.data() as Record<string, unknown>;
    if (id === SWITCH_DOC_ID) {
      this.#hideStatusBar =
        change.type !== "removed" && data["active"] === true;
      return;
    }
    if (change.type === "removed") {
      this.#changes.delete(id);
      return;
    }
    console.debug("[STORE] New docChange in changes store", id, data);
    const result = buildChangeItem(id, data);
    if ("item" in result) this.#changes.set(id, result.item);
    else if ("incomplete" in result) console.warn(INCORRECT_CHANGE_WARNING);
    else reportSkippedDocument(`changes/${id}`, result.error);
  }

  /** Empties the store; the listener fills it again from its first snapshot. */
  reset(): void {
    this.#changes.clear();
    this.#hideStatusBar = false;
    this.#listed = false;
  }

  /**
   * Deletes the documents of stored changes of days before the day of `now`
   * (and of no day); today's and later days' stay. An arrow function: the
   * status tick is given it as its before-school step.
   */
  readonly scanAndRemoveExpired = (now: number = Date.now()): void => {
    // At a start before the first lesson the first tick comes before the
    // listener's first listing; scanning an empty store would leave the
    // previous day's changes on screen all day.
    if (!this.#listed) {
      this.#pendingScanAt = now;
      return;
    }
    const collection = this.#collection;
    if (!collection) return;
    const today = localDay(now);
    for (const [id, item] of this.#changes) {
      const day = changeDay(item);
      if (day !== null && day >= today) continue;
      console.log("[STORE] Removing expired change:", id);
      deleteDoc(doc(collection, id)).catch((error: unknown) =>
        console.warn("[STORE] Removing an expired change failed:", id, error),
      );
    }
  };
}

export const changesStore = new ChangesStore();
