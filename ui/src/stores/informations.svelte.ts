// Notices: one display item per document of `informations`, most urgent and
// newest first. A notice may have a time window (`showFrom`, `showUntil`,
// each optional): it is shown only inside it, judged again at each edge of a
// window by a timer, not only when a snapshot arrives. Once a notice's end
// has passed, the display deletes it (the rules let a screen delete a notice
// only then); one without an end stays until staff delete it.
import {
  deleteDoc,
  doc,
  type CollectionReference,
  type DocumentChange,
  type QuerySnapshot,
} from "firebase/firestore";
import { SvelteMap } from "svelte/reactivity";
import {
  FieldError,
  optionalMillis,
  optionalText,
  reportSkippedDocument,
} from "../lib/docfields";
import { ExpiryTimer } from "../lib/expirytimer";
import type { DisplayItem, Priority } from "../lib/types";

function priorityOf(data: Record<string, unknown>): Priority {
  const value = data["priority"];
  // The management panel always writes one; an older document may lack it.
  if (value === undefined || value === null) return 0;
  if (value === 0 || value === 1 || value === 2) return value;
  throw new FieldError("priority", "0, 1 or 2", value);
}

export function buildInformationItem(
  id: string,
  data: Record<string, unknown>,
): { item: DisplayItem } | { error: FieldError } {
  try {
    const title = optionalText(data, "title");
    const description = optionalText(data, "description");
    const attributes: DisplayItem["attributes"] = {
      docid: id,
      timestamp: optionalMillis(data, "timestamp") ?? 0,
    };
    // Only a notice with a window carries it.
    const showFrom = optionalMillis(data, "showFrom");
    const showUntil = optionalMillis(data, "showUntil");
    if (showFrom !== null) attributes["showFrom"] = showFrom;
    if (showUntil !== null) attributes["showUntil"] = showUntil;
    return {
      item: {
        title,
        content: description,
        priority: priorityOf(data),
        hidden: false,
        attributes,
      },
    };
  } catch (error) {
    if (error instanceof FieldError) return { error };
    throw error;
  }
}

/** Highest priority first, then newest first; ties keep their order. */
export function sortInformations(items: DisplayItem[]): DisplayItem[] {
  return items
    .slice()
    .sort(
      (a, b) =>
        b.priority - a.priority ||
        Number(b.attributes["timestamp"]) - Number(a.attributes["timestamp"]),
    );
}

/** A notice's window edge in milliseconds; null when it has none. */
function edge(item: DisplayItem, name: "showFrom" | "showUntil") {
  const value = item.attributes[name];
  return typeof value === "number" ? value : null;
}

/**
 * Where `now` is in the notice's window: before its start, inside it (from
 * the start, until just before the end) or after its end. A notice without
 * a window is always running.
 */
export type NoticePhase = "upcoming" | "running" | "ended";

export function noticePhase(item: DisplayItem, now: number): NoticePhase {
  const until = edge(item, "showUntil");
  if (until !== null && now >= until) return "ended";
  const from = edge(item, "showFrom");
  if (from !== null && now < from) return "upcoming";
  return "running";
}

/** The next start or end after `now` among the notices; null when none is ahead. */
export function nextEdge(items: Iterable<DisplayItem>, now: number) {
  let next: number | null = null;
  for (const item of items) {
    for (const at of [edge(item, "showFrom"), edge(item, "showUntil")]) {
      if (at !== null && at > now && (next === null || at < next)) next = at;
    }
  }
  return next;
}

export interface InformationsStoreOptions {
  /**
   * Whether this copy deletes the notices whose end has passed (the
   * display's); false only follows (the management panel's).
   */
  upkeep?: boolean;
}

/**
 * The display's instance follows the screen's Firestore; the management
 * panel makes one of its own that follows the staff app's.
 */
export class InformationsStore {
  readonly #upkeep: boolean;
  readonly #all = new SvelteMap<string, DisplayItem>();
  /** The time the windows were last judged at: a snapshot or an edge. */
  #now = $state(Date.now());
  readonly #edgeTimer = new ExpiryTimer();
  /** The collection the listener follows; the upkeep deletes there. */
  #collection: CollectionReference | null = null;
  /** Whether the listener has delivered the collection from the server once. */
  #listed = false;
  /** Deletions asked for and not yet failed: each is asked for once. */
  readonly #deleting = new Set<string>();

  readonly #shown = $derived(
    new Map(
      [...this.#all].filter(
        ([, item]) => noticePhase(item, this.#now) === "running",
      ),
    ),
  );
  readonly #sortedInformations = $derived(
    sortInformations([...this.#shown.values()]),
  );
  readonly #upcoming = $derived(
    [...this.#all.values()]
      .filter((item) => noticePhase(item, this.#now) === "upcoming")
      .sort(
        (a, b) =>
          (edge(a, "showFrom") ?? 0) - (edge(b, "showFrom") ?? 0) ||
          b.priority - a.priority,
      ),
  );
  readonly #ended = $derived(
    sortInformations(
      [...this.#all.values()].filter(
        (item) => noticePhase(item, this.#now) === "ended",
      ),
    ),
  );

  constructor({ upkeep = true }: InformationsStoreOptions = {}) {
    this.#upkeep = upkeep;
  }

  /** The notices shown now (inside their window, or without one), by document id. */
  get informations(): ReadonlyMap<string, DisplayItem> {
    return this.#shown;
  }
  /** The notices shown now, most urgent and newest first. */
  get sortedInformations(): DisplayItem[] {
    return this.#sortedInformations;
  }
  /** Every notice document, shown or not, by document id. */
  get allInformations(): ReadonlyMap<string, DisplayItem> {
    return this.#all;
  }
  /** The notices whose window has not begun, the first to begin first. */
  get upcomingInformations(): DisplayItem[] {
    return this.#upcoming;
  }
  /** The notices whose end has passed and that are not deleted yet. */
  get endedInformations(): DisplayItem[] {
    return this.#ended;
  }
  get edgeTimerPending(): boolean {
    return this.#edgeTimer.pending;
  }

  /** Where the listener reads and the upkeep deletes. */
  attach(collection: CollectionReference): void {
    this.#collection = collection;
  }

  readonly snapshotHandler = (snapshot: QuerySnapshot): void => {
    for (const change of snapshot.docChanges()) this.#apply(change);
    if (!snapshot.metadata.fromCache) this.#listed = true;
    this.#judge();
  };

  #apply(change: DocumentChange): void {
    const id = change.doc.id;
    if (change.type === "removed") {
      this.#all.delete(id);
      this.#deleting.delete(id);
      return;
    }
    const result = buildInformationItem(
      id,
      change.doc.data() as Record<string, unknown>,
    );
    if ("item" in result) this.#all.set(id, result.item);
    else reportSkippedDocument(`informations/${id}`, result.error);
  }

  /** Judges every window at the present time and waits for the next edge. */
  #judge(): void {
    const now = Date.now();
    this.#now = now;
    if (this.#upkeep && this.#listed) this.#removeEnded(now);
    const next = nextEdge(this.#all.values(), now);
    if (next === null) this.#edgeTimer.cancel();
    else this.#edgeTimer.start(next, () => this.#judge());
  }

  /**
   * Deletes the notices whose end has passed. Only once the server has
   * listed the collection: a cached copy may be older than a staff edit.
   */
  #removeEnded(now: number): void {
    const collection = this.#collection;
    if (!collection) return;
    for (const [id, item] of this.#all) {
      if (noticePhase(item, now) !== "ended" || this.#deleting.has(id))
        continue;
      this.#deleting.add(id);
      console.log("[STORE] Removing a notice whose time is over:", id);
      deleteDoc(doc(collection, id)).catch((error: unknown) => {
        this.#deleting.delete(id);
        console.warn("[STORE] Removing an ended notice failed:", id, error);
      });
    }
  }

  /**
   * Empties the store and drops its timer; the listener fills it again from
   * its first snapshot. The panel's copy is reset when it is discarded.
   */
  reset(): void {
    this.#all.clear();
    this.#deleting.clear();
    this.#edgeTimer.cancel();
    this.#listed = false;
  }
}

export const informationsStore = new InformationsStore();
