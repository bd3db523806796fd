// The access keys of the management panel: the document store/auth, which
// only administrators read and save (through the staff app). The keys are
// checked by the management server at sign-in, never in the page.
import { doc, getDoc, type Firestore } from "firebase/firestore";
import type { AccessKeyDocument } from "./staffwrites";

export type AccessKeys = AccessKeyDocument;

/** The longest label the rules accept, in characters. */
export const MAX_LABEL_LENGTH = 60;

function texts(value: unknown): string[] {
  return Array.isArray(value)
    ? value.filter((v): v is string => typeof v === "string")
    : [];
}

function labelsOf(value: unknown): Record<string, string> {
  if (typeof value !== "object" || value === null || Array.isArray(value))
    return {};
  return Object.fromEntries(
    Object.entries(value).filter(
      (entry): entry is [string, string] => typeof entry[1] === "string",
    ),
  );
}

/** Reads store/auth; rejects when the read fails. */
export async function readAccessKeys(db: Firestore): Promise<AccessKeys> {
  const data = (await getDoc(doc(db, "store", "auth"))).data();
  return {
    tokens: texts(data?.["tokens"]),
    adminTokens: texts(data?.["adminTokens"]),
    labels: labelsOf(data?.["labels"]),
  };
}

export type NewKeyRefusal =
  "empty" | "surrounding white space" | "already listed" | "an admin key";

/** What staff are told of each refusal. */
export const NEW_KEY_REFUSAL_TEXT: Record<NewKeyRefusal, string> = {
  empty: "Adja meg az új kulcsot: üres kulcs nem vehető fel.",
  "surrounding white space":
    "A kulcs nem kezdődhet és nem végződhet szóközzel (vagy más üres karakterrel).",
  "already listed": "Ez a kulcs már szerepel a listában.",
  "an admin key":
    "Ez a kulcs adminisztrátori kulcs: hozzáférési kulcsként nem vehető fel.",
};

/** Why a new access key is refused, or null when it may be added. */
export function refuseNewKey(
  keys: Pick<AccessKeys, "tokens" | "adminTokens">,
  key: string,
): NewKeyRefusal | null {
  if (key.trim() === "") return "empty";
  if (key !== key.trim()) return "surrounding white space";
  if (keys.tokens.includes(key)) return "already listed";
  if (keys.adminTokens.includes(key)) return "an admin key";
  return null;
}

/**
 * A label as it is stored: one line without control characters, at most 60
 * characters; "" means no label.
 */
export function cleanLabel(text: string): string {
  const line = text
    .replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  const characters = [...line];
  return characters.length <= MAX_LABEL_LENGTH
    ? line
    : characters.slice(0, MAX_LABEL_LENGTH).join("").trimEnd();
}
