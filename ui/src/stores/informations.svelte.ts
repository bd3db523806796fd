// Notices: one display item per document of `informations`, most urgent and
// newest first. Nothing on the display deletes them.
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

export interface InformationFields {
  title: string;
  /** Stored as typed. */
  description: string;
  priority: Priority;
}

class InformationsStore {
  readonly #informations = new SvelteMap<string, DisplayItem>();
  /** The collection the listener follows; writes go there. */
  #collection: CollectionReference | null = null;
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

  /** Where the listener reads and the writes go. */
  attach(collection: CollectionReference): void {
    this.#collection = collection;
  }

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

  async add(fields: InformationFields): Promise<void> {
    await addDoc(this.#writeCollection(), {
      ...fields,
      timestamp: Timestamp.now(),
    });
  }

  /** Replaces a notice, keeping when it was first entered (now when unknown). */
  async edit(
    id: string,
    fields: InformationFields,
    timestampMillis: number,
  ): Promise<void> {
    await setDoc(doc(this.#writeCollection(), id), {
      ...fields,
      timestamp:
        timestampMillis > 0
          ? Timestamp.fromMillis(timestampMillis)
          : Timestamp.now(),
    });
  }

  async remove(id: string): Promise<void> {
    await deleteDoc(doc(this.#writeCollection(), id));
  }

  #writeCollection(): CollectionReference {
    if (!this.#collection)
      throw new Error("The informations listener has not started");
    return this.#collection;
  }
}

export const informationsStore = new InformationsStore();
