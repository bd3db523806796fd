// The access keys of the management panel: the document store/auth.
import { doc, getDoc, setDoc, type Firestore } from "firebase/firestore";

export interface AccessKeys {
  tokens: string[];
  adminTokens: string[];
}

function texts(value: unknown): string[] {
  return Array.isArray(value)
    ? value.filter((v): v is string => typeof v === "string")
    : [];
}

/** Reads store/auth; rejects when the read fails. */
export async function readAccessKeys(db: Firestore): Promise<AccessKeys> {
  const data = (await getDoc(doc(db, "store", "auth"))).data();
  return {
    tokens: texts(data?.["tokens"]),
    adminTokens: texts(data?.["adminTokens"]),
  };
}

export type KeyCheck = "invalid" | "user" | "admin";

/** Whether `key` opens the panel, compared exactly. */
export function checkKey(keys: AccessKeys, key: string): KeyCheck {
  if (keys.adminTokens.includes(key)) return "admin";
  return keys.tokens.includes(key) ? "user" : "invalid";
}

/** Why a new access key is refused, or null when it may be added. */
export function refuseNewKey(keys: AccessKeys, key: string): string | null {
  if (key.trim() === "") return "empty";
  if (key !== key.trim()) return "surrounding white space";
  if (keys.tokens.includes(key)) return "already listed";
  if (keys.adminTokens.includes(key)) return "an admin key";
  return null;
}

/** Writes exactly the two key lists; rejects when the write fails. */
export async function saveAccessKeys(
  db: Firestore,
  keys: AccessKeys,
): Promise<void> {
  await setDoc(doc(db, "store", "auth"), {
    tokens: keys.tokens,
    adminTokens: keys.adminTokens,
  });
}
