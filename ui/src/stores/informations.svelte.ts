// Notices: one display item per document of `informations`, most urgent and
// newest first. Nothing on the display deletes them.
import {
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
    return {
      item: {
        title,
        content: description,
        priority: priorityOf(data),
        hidden: false,
        attributes: {
          docid: id,
          timestamp: optionalMillis(data, "timestamp") ?? 0,
        },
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

/**
 * The display's instance follows the screen's Firestore; the management
 * panel makes one of its own that follows the staff app's.
 */
export class InformationsStore {
  readonly #informations = new SvelteMap<string, DisplayItem>();
  readonly #sortedInformations = $derived(
    sortInformations([...this.#informations.values()]),
  );

  /** One item per notice document, by document id. */
  get informations(): ReadonlyMap<string, DisplayItem> {
    return this.#informations;
  }
  get sortedInformations(): DisplayItem[] {
    return this.#sortedInformations;
  }

  /** Nothing on the display writes notices. */
  attach(_collection: CollectionReference): void {}

  readonly snapshotHandler = (snapshot: QuerySnapshot): void => {
    for (const change of snapshot.docChanges()) this.#apply(change);
  };

  #apply(change: DocumentChange): void {
    const id = change.doc.id;
    if (change.type === "removed") {
      this.#informations.delete(id);
      return;
    }
    const result = buildInformationItem(
      id,
      change.doc.data() as Record<string, unknown>,
    );
    if ("item" in result) this.#informations.set(id, result.item);
    else reportSkippedDocument(`informations/${id}`, result.error);
  }

  reset(): void {
    this.#informations.clear();
  }
}

export const informationsStore = new InformationsStore();
