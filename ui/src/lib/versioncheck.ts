// Whether this front-end version may still be used to manage the displays.
import { doc, getDoc, type Firestore } from "firebase/firestore";

export type VersionVerdict = "allowed" | "warn" | "unsupported";

/** The verdict of `allowedVersions` (first entry of this exact version). */
export function judgeVersion(
  allowedVersions: unknown,
  version: string,
): VersionVerdict {
  const entries = Array.isArray(allowedVersions) ? allowedVersions : [];
  const entry = entries.find(
    (e): e is { version: unknown; warn?: unknown } =>
      typeof e === "object" && e !== null && e.version === version,
  );
  if (!entry) return "unsupported";
  return entry.warn === true ? "warn" : "allowed";
}

/** Reads store/configuration; rejects when the read fails. */
export async function checkVersion(
  db: Firestore,
  version: string,
): Promise<VersionVerdict> {
  const data = (await getDoc(doc(db, "store", "configuration"))).data();
  return judgeVersion(data?.["allowedVersions"], version);
}
