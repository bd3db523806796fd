// Staff sign-in to the management panel. The key goes to the management
// server ("POST /live/staff"), which checks it against store/auth and answers
// with a custom token for a staff user and a session document that the
// security rules require for every staff write. The panel signs its own
// Firebase app ("staff", utils/firebase) in with the token; the screen's app
// and its listeners are not touched. Leaving the panel deletes the session
// and signs that app out. docs/staff-sign-in.md describes the server side.
import {
  getAuth,
  onIdTokenChanged,
  signInWithCustomToken,
  signOut,
  type Auth,
} from "firebase/auth";
import { deleteDoc, doc, type Firestore } from "firebase/firestore";
import {
  InsecureRequestError,
  postStaffKey,
  type ManagementBase,
} from "./managementfetch";

/** A signed-in staff user: everything the panel's reads and writes need. */
export interface StaffSession {
  /** The staff app's Firestore: every read and write of the panel. */
  db: Firestore;
  /** "staff-" and 32 hex digits; never the key. */
  uid: string;
  admin: boolean;
  /** The key's label (store/auth's labels), as the token carries it; null without one. */
  label: string | null;
  /** The id of staffSessions/{id}, which the rules require while it lives. */
  sessionId: string;
}

export type StaffSignIn =
  | { kind: "signed-in"; session: StaffSession }
  | { kind: "wrong-key" }
  | { kind: "limited"; retryAfterSeconds: number }
  /** No answer: no network, the server is down, or the request was refused before it left. */
  | { kind: "offline" }
  /** The server answered 503: it cannot read the keys now. */
  | { kind: "unavailable" }
  /** Any other failure: an unexpected answer, a token that Firebase refused. */
  | { kind: "failed" };

export const WRONG_KEY_TEXT =
  "Helytelen kulcskód! Keresse fel az adminisztrátort.";
export const OFFLINE_TEXT =
  "A kiszolgáló nem érhető el. Ellenőrizze a kapcsolatot, majd próbálja újra.";
export const UNAVAILABLE_TEXT =
  "A bejelentkezés átmenetileg nem lehetséges. Próbálja újra néhány perc múlva.";
export const FAILED_TEXT =
  "A bejelentkezés nem sikerült. Próbálja újra, vagy keresse fel az adminisztrátort.";

export const SESSION_ENDED_TEXT =
  "A bejelentkezés lejárt, vagy a kulcsot visszavonták. Jelentkezzen be újra.";

/** What the sign-in form says after a failed attempt. */
export function signInFailureText(
  result: Exclude<StaffSignIn, { kind: "signed-in" }>,
): string {
  switch (result.kind) {
    case "wrong-key":
      return WRONG_KEY_TEXT;
    case "limited":
      return `Túl sok hibás próbálkozás. Próbálja újra ${result.retryAfterSeconds} másodperc múlva.`;
    case "offline":
      return OFFLINE_TEXT;
    case "unavailable":
      return UNAVAILABLE_TEXT;
    case "failed":
      return FAILED_TEXT;
  }
}

/** The server's limit is a rolling minute; anything else is clamped into a sane wait. */
const DEFAULT_RETRY_AFTER_SECONDS = 60;
const MAX_RETRY_AFTER_SECONDS = 3600;

/** Seconds to wait, from the Retry-After header (seconds) or else the body's retryAfter. */
export function retryAfterSeconds(
  header: string | null,
  body: unknown,
): number {
  const fromBody = (body as { retryAfter?: unknown } | null)?.retryAfter;
  const candidates = [
    header !== null && /^\s*\d{1,7}\s*$/.test(header) ? Number(header) : NaN,
    typeof fromBody === "number" ? fromBody : NaN,
  ];
  const seconds = candidates.find((n) => Number.isInteger(n) && n >= 0);
  if (seconds === undefined) return DEFAULT_RETRY_AFTER_SECONDS;
  return Math.min(Math.max(seconds, 1), MAX_RETRY_AFTER_SECONDS);
}

export interface StaffServices {
  server: ManagementBase;
  /** The staff app (utils/firebase's staffFirebase()). */
  firebase: { auth: Auth; db: Firestore };
}

// A sign-out still under way must end before the next sign-in starts: its
// signOut() would otherwise sign the new user out.
let signingOut: Promise<void> = Promise.resolve();
// The staff user's current ID token, kept for the request at page unload,
// which cannot wait for one.
let idToken: { uid: string; token: string } | null = null;
let stopTokenWatch: (() => void) | null = null;

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

/**
 * Signs staff in with `key`. Never rejects: every failure is a result the
 * form shows. A wrong key is sent once and counts against the server's limit
 * of wrong keys; an empty key is refused here and not sent.
 */
export async function signInStaff(
  services: StaffServices,
  key: string,
): Promise<StaffSignIn> {
  if (key === "") return { kind: "wrong-key" };
  let response: Response;
  try {
    response = await postStaffKey(services.server, key);
  } catch (error) {
    // A setting that points the key at plain HTTP, or a redirect.
    if (error instanceof InsecureRequestError) {
      console.error("[MANAGEMENT] The staff sign-in was not sent:", error);
      return { kind: "failed" };
    }
    console.warn("[MANAGEMENT] The staff sign-in got no answer:", error);
    return { kind: "offline" };
  }
  const body = await readJson(response);
  if (response.status === 401) return { kind: "wrong-key" };
  if (response.status === 429)
    return {
      kind: "limited",
      retryAfterSeconds: retryAfterSeconds(
        response.headers.get("Retry-After"),
        body,
      ),
    };
  if (response.status === 503) {
    console.warn("[MANAGEMENT] The staff sign-in is unavailable:", body);
    return { kind: "unavailable" };
  }
  const token = (body as { token?: unknown } | null)?.token;
  if (response.status !== 200 || typeof token !== "string" || token === "") {
    console.error(
      `[MANAGEMENT] The staff sign-in answered ${response.status}:`,
      body,
    );
    return { kind: "failed" };
  }
  try {
    await signingOut;
    const { user } = await signInWithCustomToken(services.firebase.auth, token);
    // The claims are what the rules see: the session, the label and admin.
    const { claims, token: current } = await user.getIdTokenResult();
    const sessionId = claims["session"];
    if (claims["staff"] !== true || typeof sessionId !== "string")
      throw new Error("the token names no staff session");
    watchIdToken(services.firebase.auth, user.uid, current);
    return {
      kind: "signed-in",
      session: {
        db: services.firebase.db,
        uid: user.uid,
        admin: claims["admin"] === true,
        label: typeof claims["label"] === "string" ? claims["label"] : null,
        sessionId,
      },
    };
  } catch (error) {
    console.error("[MANAGEMENT] Signing the staff app in failed:", error);
    await signOut(services.firebase.auth).catch(() => undefined);
    return { kind: "failed" };
  }
}

function watchIdToken(auth: Auth, uid: string, token: string): void {
  stopTokenWatch?.();
  idToken = { uid, token };
  stopTokenWatch = onIdTokenChanged(auth, (user) => {
    if (!user || user.uid !== uid) {
      idToken = null;
      return;
    }
    void user.getIdToken().then(
      (fresh) => {
        if (idToken?.uid === uid) idToken = { uid, token: fresh };
      },
      () => undefined,
    );
  });
}

/** How often the panel asks whether its session still counts. */
export const SESSION_PROBE_MS = 15_000;

/** A probe that gets no answer in this time decides nothing. */
const SESSION_PROBE_TIMEOUT_MS = 10_000;

/**
 * Whether the session still counts: its user may read content only while
 * its session document lives and has not expired (the server's sweep deletes
 * it when the key is removed). Asked with a plain request to Firestore's REST
 * interface (`documentUrl`), which the rules judge afresh each time; a
 * listener's stream may keep the judgement it had when it opened. false:
 * refused, or the staff app is signed out; true: read; null: unknown (no
 * answer, offline), so nothing is decided.
 */
export async function sessionStillCounts(
  db: Firestore,
  documentUrl: (path: string) => string,
): Promise<boolean | null> {
  const user = getAuth(db.app).currentUser;
  if (!user) return false;
  try {
    const token = await user.getIdToken();
    const response = await fetch(documentUrl("store/configuration"), {
      headers: { Authorization: `Bearer ${token}` },
      credentials: "omit",
      signal: AbortSignal.timeout(SESSION_PROBE_TIMEOUT_MS),
    });
    if (response.status === 403) return false;
    // 404: the document is missing, but reading it was allowed.
    return response.ok || response.status === 404 ? true : null;
  } catch {
    return null;
  }
}

/** How long a sign-out waits for the session's deletion before signing out anyway. */
export const SESSION_DELETE_TIMEOUT_MS = 5000;

/**
 * Ends the session: deletes staffSessions/{id} (which the rules let its own
 * user do) and signs the staff app out. Never rejects; offline, the deletion
 * is given up after a while and the server's sweep removes the session when
 * it expires.
 */
export function signOutStaff(
  firebase: { auth: Auth },
  session: StaffSession,
): Promise<void> {
  const run = async () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      await Promise.race([
        deleteDoc(doc(session.db, "staffSessions", session.sessionId)),
        new Promise((_, reject) => {
          timer = setTimeout(
            () => reject(new Error("no answer")),
            SESSION_DELETE_TIMEOUT_MS,
          );
        }),
      ]);
    } catch (error) {
      console.warn("[MANAGEMENT] Deleting the staff session failed:", error);
    } finally {
      clearTimeout(timer);
    }
    stopTokenWatch?.();
    stopTokenWatch = null;
    idToken = null;
    try {
      await signOut(firebase.auth);
    } catch (error) {
      console.warn("[MANAGEMENT] Signing the staff app out failed:", error);
    }
    console.debug("[MANAGEMENT] Signed out");
  };
  signingOut = signingOut.then(run);
  return signingOut;
}

/**
 * At page unload: asks Firestore to delete the session with a request that
 * outlives the page (the SDK's writes stop with it). `documentUrl` names the
 * session document in Firestore's REST interface. Returns whether a request
 * was sent.
 */
export function endSessionAtUnload(
  session: StaffSession,
  documentUrl: (path: string) => string,
): boolean {
  if (!idToken || idToken.uid !== session.uid) return false;
  try {
    void fetch(documentUrl(`staffSessions/${session.sessionId}`), {
      method: "DELETE",
      headers: { Authorization: `Bearer ${idToken.token}` },
      keepalive: true,
      credentials: "omit",
    }).catch(() => undefined);
    return true;
  } catch {
    return false;
  }
}
