// Fresh Firebase clients against the local emulators (scripts/firebase-stack).
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";
import {
  deleteApp,
  initializeApp,
  onLog,
  type FirebaseApp,
} from "firebase/app";
import {
  connectAuthEmulator,
  getAuth,
  GoogleAuthProvider,
  signInAnonymously,
  signInWithCredential,
  signInWithCustomToken,
  signInWithEmailAndPassword,
  type Auth,
} from "firebase/auth";
import {
  connectFirestoreEmulator,
  disableNetwork,
  enableNetwork,
  getFirestore,
  serverTimestamp,
  terminate,
  type FieldValue,
  type Firestore,
} from "firebase/firestore";

const env = import.meta.env;
export const AUTH_HOST = env.VITE_AUTH_EMULATOR_HOST ?? "127.0.0.1:9099";
export const FIRESTORE_HOST =
  env.VITE_FIRESTORE_EMULATOR_HOST ?? "127.0.0.1:8080";
/** The Auth emulator serves the project it was started with. */
export const AUTH_PROJECT = "demo-ervalda";

export interface Client {
  app: FirebaseApp;
  auth: Auth;
  db: Firestore;
  close(): Promise<void>;
}

let clientCount = 0;
const openDatabases = new Set<Firestore>();

// Now and then the emulator's gRPC stream to Node delivers a misframed message
// ("RESOURCE_EXHAUSTED: Received message larger than max"), and the SDK then
// waits its longest back-off (a minute) before listening again. Browsers speak
// WebChannel and never meet it; here the clients reconnect at once instead.
onLog(
  ({ args }) => {
    if (
      !args.some((arg) => /Received message larger than max/.test(String(arg)))
    )
      return;
    for (const db of openDatabases) {
      void disableNetwork(db)
        .then(() => enableNetwork(db))
        .catch(() => undefined);
    }
  },
  { level: "warn" },
);

/** A new app instance, so that no cached documents leak between tests. It is
 * not signed in: the security rules refuse it everything until it is. */
export function newClient(
  projectId: string,
  { admin = false }: { admin?: boolean } = {},
): Client {
  const app = initializeApp(
    {
      apiKey: "demo-key",
      projectId,
      appId: "1:0:web:0",
      authDomain: `${projectId}.firebaseapp.com`,
    },
    `test-${projectId}-${++clientCount}`,
  );
  const auth = getAuth(app);
  connectAuthEmulator(auth, `http://${AUTH_HOST}`, { disableWarnings: true });
  const db = getFirestore(app);
  const [host, port] = FIRESTORE_HOST.split(":");
  // "Bearer owner" is the emulator's administrator, to which rules do not apply.
  connectFirestoreEmulator(
    db,
    host ?? "127.0.0.1",
    Number(port),
    admin ? { mockUserToken: "owner" } : {},
  );
  openDatabases.add(db);
  let closed = false;
  return {
    app,
    auth,
    db,
    async close() {
      if (closed) return;
      closed = true;
      openDatabases.delete(db);
      await terminate(db);
      await deleteApp(app);
    },
  };
}

/** A client that bypasses the security rules, for test set-up and for
 * documents that no user may write (settings, cloud commands, broken
 * documents). */
export function adminClient(projectId: string): Client {
  return newClient(projectId, { admin: true });
}

/** A new client signed in by `signIn`; closed again when that fails. */
async function signedInClient(
  projectId: string,
  signIn: (auth: Auth) => Promise<unknown>,
): Promise<Client> {
  const client = newClient(projectId);
  try {
    await signIn(client.auth);
  } catch (error) {
    await client.close();
    throw error;
  }
  return client;
}

/** A client signed in as a device is: the management server's custom token,
 * uid = device id, with the claim `device: true`. */
export function deviceClient(
  projectId: string,
  deviceId: string,
): Promise<Client> {
  return customTokenClient(projectId, deviceId, { device: true });
}

/** A client signed in with a custom token carrying `claims`. */
export function customTokenClient(
  projectId: string,
  uid: string,
  claims: Record<string, unknown>,
): Promise<Client> {
  return signedInClient(projectId, (auth) =>
    signInWithCustomToken(auth, customToken(uid, claims)),
  );
}

/** A staff sign-in's session document, as the management server writes it
 * (staffSessions/{id}). */
export interface StaffSession {
  id: string;
  uid: string;
  admin: boolean;
  keyDigest: string;
  createdAt: Date;
  expiresAt: Date;
}

export interface StaffClient extends Client {
  uid: string;
  /** The token's label claim; null when the key has none. */
  label: string | null;
  /** The session the token names, whether or not its document exists. */
  session: StaffSession;
}

export interface StaffOptions {
  /** The token's admin claim (and, unless `session` says otherwise, the session's). */
  admin?: boolean;
  label?: string;
  /** More claims, or other values for staff, admin, session and label. */
  claims?: Record<string, unknown>;
  /** Fields of the session document that differ from a valid one; null
   * writes no session document. */
  session?: Partial<Omit<StaffSession, "id">> | null;
}

const hex = (bytes: number) => randomBytes(bytes).toString("hex");

/** A client signed in as staff are by the management server ("/live/staff"):
 * uid "staff-" and 32 hex digits, claims staff, admin, session and label,
 * and its session document written as the emulator's owner (valid for 12
 * hours unless `session` says otherwise). */
export async function staffClient(
  projectId: string,
  { admin = false, label, claims = {}, session }: StaffOptions = {},
): Promise<StaffClient> {
  const uid = `staff-${hex(16)}`;
  const now = Date.now();
  const stored: StaffSession = {
    id: hex(20),
    uid,
    admin,
    keyDigest: hex(32),
    createdAt: new Date(now),
    expiresAt: new Date(now + 12 * 3_600_000),
    ...session,
  };
  if (session !== null) await writeStaffSession(projectId, stored);
  const client = await customTokenClient(projectId, uid, {
    staff: true,
    admin,
    session: stored.id,
    ...(label === undefined ? {} : { label }),
    ...claims,
  });
  return { ...client, uid, label: label ?? null, session: stored };
}

/** Writes a session document as the management server does, bypassing the
 * rules (again after a test has cleared the project). */
export async function writeStaffSession(
  projectId: string,
  session: StaffSession,
): Promise<void> {
  const response = await fetch(
    `http://${FIRESTORE_HOST}/v1/projects/${projectId}/databases/(default)/documents/staffSessions/${session.id}`,
    {
      method: "PATCH",
      headers: {
        authorization: "Bearer owner",
        "content-type": "application/json",
      },
      body: JSON.stringify({
        fields: {
          uid: { stringValue: session.uid },
          admin: { booleanValue: session.admin },
          keyDigest: { stringValue: session.keyDigest },
          createdAt: { timestampValue: session.createdAt.toISOString() },
          expiresAt: { timestampValue: session.expiresAt.toISOString() },
        },
      }),
    },
  );
  if (!response.ok)
    throw new Error(
      `Writing the staff session failed: ${response.status} ${await response.text()}`,
    );
}

/** The fields every staff write of content carries: who wrote it, and the
 * server's time of the write. */
export function editStamp(uid: string): {
  editedBy: string;
  editedAt: FieldValue;
} {
  return { editedBy: uid, editedAt: serverTimestamp() };
}

/** A client signed in with e-mail and password, as a plain browser is; the
 * user is signed up first unless it exists. */
export async function emailClient(
  projectId: string,
  email: string,
  password: string,
): Promise<Client> {
  await createEmailUser(email, password);
  return signedInClient(projectId, (auth) =>
    signInWithEmailAndPassword(auth, email, password),
  );
}

/** A client of an e-mail user to whom an administrator gave `claims` (as the
 * Admin SDK's setCustomUserClaims would), signed in with its password. */
export async function emailClientWithClaims(
  projectId: string,
  email: string,
  password: string,
  claims: Record<string, unknown>,
): Promise<Client> {
  const client = await emailClient(projectId, email, password);
  try {
    const response = await fetch(
      `http://${AUTH_HOST}/identitytoolkit.googleapis.com/v1/projects/${AUTH_PROJECT}/accounts:update`,
      {
        method: "POST",
        headers: {
          authorization: "Bearer owner",
          "content-type": "application/json",
        },
        body: JSON.stringify({
          localId: client.auth.currentUser!.uid,
          customAttributes: JSON.stringify(claims),
        }),
      },
    );
    if (!response.ok)
      throw new Error(
        `Setting the claims failed: ${response.status} ${await response.text()}`,
      );
    // A fresh ID token carries them.
    await client.auth.currentUser!.getIdToken(true);
  } catch (error) {
    await client.close();
    throw error;
  }
  return client;
}

/** A client signed in anonymously. */
export function anonymousClient(projectId: string): Promise<Client> {
  return signedInClient(projectId, (auth) => signInAnonymously(auth));
}

/** A client signed in with Google as `email`. The Auth emulator takes a
 * made-up Google ID token; like Firebase, it then attaches the sign-in to an
 * existing user of that address, whose password stops working. */
export function googleClient(
  projectId: string,
  email: string,
): Promise<Client> {
  const idToken = JSON.stringify({
    sub: `google-${email}`,
    email,
    email_verified: true,
  });
  return signedInClient(projectId, (auth) =>
    signInWithCredential(auth, GoogleAuthProvider.credential(idToken)),
  );
}

/** A deployment's rules with its debug address, or with none for "", as
 * scripts/firestore-rules writes them. */
export function deploymentRules(debugEmail: string): string {
  return execFileSync(
    fileURLToPath(new URL("../../../scripts/firestore-rules", import.meta.url)),
    ["--debug-email", debugEmail],
    { encoding: "utf8" },
  );
}

/** The rules the local stack starts with: its debug user's address. */
export function localStackRules(): string {
  return deploymentRules(atob(env.VITE_DEV_USER_EMAIL ?? ""));
}

/** Puts `rules` in force for one project instead of the rules the stack
 * started with (those stay in force for every other project). */
export async function loadRules(
  projectId: string,
  rules: string,
): Promise<void> {
  const response = await fetch(
    `http://${FIRESTORE_HOST}/emulator/v1/projects/${projectId}:securityRules`,
    {
      method: "PUT",
      body: JSON.stringify({
        rules: { files: [{ name: "firestore.rules", content: rules }] },
      }),
    },
  );
  if (!response.ok)
    throw new Error(
      `Loading the rules failed: ${response.status} ${await response.text()}`,
    );
}

/** Deletes every document of the project. The emulator answers 500 now and
 * then while a closed client's listener stream is still being torn down. */
export async function clearFirestore(projectId: string): Promise<void> {
  const url = `http://${FIRESTORE_HOST}/emulator/v1/projects/${projectId}/databases/(default)/documents`;
  let status = 0;
  for (let attempt = 0; attempt < 5; attempt++) {
    const response = await fetch(url, { method: "DELETE" });
    if (response.ok) return;
    status = response.status;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`Clearing Firestore failed: ${status}`);
}

/** The custom token the management server gives a device ("/live/auth"). */
export function deviceToken(deviceId: string): string {
  return customToken(deviceId, { device: true });
}

/** An unsigned custom token, which the Auth emulator accepts. */
export function customToken(
  uid: string,
  claims: Record<string, unknown> = {},
): string {
  const encode = (value: object) =>
    Buffer.from(JSON.stringify(value)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  const serviceAccount =
    "firebase-adminsdk@demo-ervalda.iam.gserviceaccount.com";
  return [
    encode({ alg: "none", typ: "JWT" }),
    encode({
      aud: "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit",
      iss: serviceAccount,
      sub: serviceAccount,
      uid,
      claims,
      iat: now,
      exp: now + 3600,
    }),
    "",
  ].join(".");
}

export async function createEmailUser(
  email: string,
  password: string,
): Promise<void> {
  const response = await fetch(
    `http://${AUTH_HOST}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=demo-key`,
    {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email, password }),
    },
  );
  const body = (await response.json()) as { error?: { message?: string } };
  if (!response.ok && body.error?.message !== "EMAIL_EXISTS") {
    throw new Error(`Creating the user failed: ${JSON.stringify(body)}`);
  }
}
