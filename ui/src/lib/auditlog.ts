// "Napló": who changed what, from the audit entries that each panel write
// leaves (lib/staffwrites). Only administrators may read them.
import {
  collection,
  limit,
  onSnapshot,
  orderBy,
  query,
  Timestamp,
  type Firestore,
  type QuerySnapshot,
  type Unsubscribe,
} from "firebase/firestore";

/** How many entries the log shows: the latest. */
export const AUDIT_LOG_SIZE = 50;

export interface AuditEntry {
  id: string;
  /** null for an entry the server has not timed yet. */
  at: Date | null;
  /** The key's label, or the staff uid when the key had none. */
  who: string;
  action: string;
  path: string;
  summary: string;
}

const ACTIONS: Record<string, string> = {
  create: "Létrehozás",
  update: "Módosítás",
  delete: "Törlés",
  restore: "Visszaállítás",
};

/** An action as the log names it. */
export function actionText(action: string): string {
  return ACTIONS[action] ?? action;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The entries of a snapshot, newest first (as queried). */
export function auditEntries(snapshot: QuerySnapshot): AuditEntry[] {
  return snapshot.docs.map((entry) => {
    const data = entry.data({ serverTimestamps: "estimate" });
    const label = text(data["label"]);
    return {
      id: entry.id,
      at: data["at"] instanceof Timestamp ? data["at"].toDate() : null,
      who: label || text(data["by"]),
      action: text(data["action"]),
      path: text(data["path"]),
      summary: text(data["summary"]),
    };
  });
}

/**
 * Follows the latest entries, newest first; `onError` gets a refused or
 * failed read. Returns what stops it.
 */
export function followAuditLog(
  db: Firestore,
  onEntries: (entries: AuditEntry[]) => void,
  onError: (error: Error) => void,
): Unsubscribe {
  return onSnapshot(
    query(
      collection(db, "audit"),
      orderBy("at", "desc"),
      limit(AUDIT_LOG_SIZE),
    ),
    (snapshot) => onEntries(auditEntries(snapshot)),
    onError,
  );
}
