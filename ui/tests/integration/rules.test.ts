// The security rules against the emulator, as scripts/firestore-rules writes
// them for a deployment with a debug address of this run's own: one table of
// operations, which a device and the debug e-mail user get, the same for both.
// A user who is not signed in is refused the whole table; every other identity
// (anonymous, a stranger's e-mail, custom tokens without a true device claim,
// the debug address through another provider) the table's main operations.
// The committed firestore.rules, deployed as is, admit devices and no debug
// user; the rules the local stack starts with admit its own debug user.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  addDoc,
  arrayRemove,
  arrayUnion,
  collection,
  deleteDoc,
  doc,
  getDoc,
  getDocs,
  onSnapshot,
  setDoc,
  Timestamp,
  updateDoc,
  writeBatch,
  type DocumentData,
  type DocumentReference,
  type Firestore,
  type Query,
  type SnapshotMetadata,
} from "firebase/firestore";
import {
  adminClient,
  anonymousClient,
  clearFirestore,
  customTokenClient,
  deploymentRules,
  deviceClient,
  emailClient,
  emailClientWithClaims,
  googleClient,
  loadRules,
  newClient,
  type Client,
} from "../support/emulators";

const REPOSITORY = fileURLToPath(new URL("../../../", import.meta.url));

const PROJECT = "demo-ervalda-rules";
// Addresses of this run: a Google sign-in takes over an address's user.
const RUN = Date.now().toString(36);
const DEBUG_EMAIL = `rules-debug-${RUN}@ervalda.test`;
const DEBUG_PASSWORD = "rules-debug-password";
const DEVICE_ID = "a1b2c3d4".repeat(8);
const OTHER_DEVICE = "9f".repeat(32);
const ADMIN_KEYS = ["admin-key-1"];

const fromNow = (ms: number) => Timestamp.fromMillis(Date.now() + ms);
const MINUTE = 60_000;
const longText = (length: number) => "x".repeat(length);

const aChange = (): DocumentData => ({
  lesson: 3,
  subject: "Matematika",
  from: "Kovács Anna",
  to: "Szabó Péter",
  room: "204",
  description: "Első sor<br>második sor",
  timestamp: Timestamp.now(),
});
const anInformation = (): DocumentData => ({
  title: "Vízszünet",
  description: "Ma <b>10:00</b>-tól nincs víz.",
  priority: 2,
  timestamp: Timestamp.now(),
});
const aBroadcast = (): DocumentData => ({
  content: "Tűzriadó-gyakorlat 10:30-kor.",
  expireOn: fromNow(5 * MINUTE),
});
const anAlert = (): DocumentData => ({
  content: "Hagyja el az épületet!",
  backgroundColor: "#242424",
  color: "#FF9F0A",
  icon: "circle-user",
  expireOn: fromNow(30_000),
});

let admin: Client;
const users: Record<string, Client> = {};

/** The state every case starts from, written by the administrator `db`;
 * `ownId` is the signed-in user's uid. */
async function seed(db: Firestore, ownId: string): Promise<void> {
  const batch = writeBatch(db);
  const at = (path: string) => doc(db, path);
  batch.set(at("store/configuration"), {
    killSwitch: { activated: false, showAnnouncement: true },
    enabledFeatures: { updatesInClient: false, cloudCommands: true },
    allowedVersions: [{ version: "3.0.1", warn: false }],
  });
  batch.set(at("store/auth"), {
    tokens: ["staff-key-1", "staff-key-2"],
    adminTokens: ADMIN_KEYS,
  });
  batch.set(at("store/live"), aBroadcast());
  batch.set(at("store/overlayalert"), anAlert());
  batch.set(at("changes/seeded"), aChange());
  batch.set(at("changes/disableActivityBar"), { active: true });
  batch.set(at("informations/seeded"), anInformation());
  const command = (pendingTo: string[], expiry: Timestamp) => ({
    event: "spa:reload",
    data: null,
    pendingTo,
    expiry,
  });
  batch.set(
    at("messages/pending"),
    command([ownId, OTHER_DEVICE], fromNow(60 * MINUTE)),
  );
  batch.set(at("messages/done"), command([], fromNow(60 * MINUTE)));
  batch.set(at("messages/expired"), command([OTHER_DEVICE], fromNow(-MINUTE)));
  // Within the clock-skew leeway for a device whose clock runs ahead.
  batch.set(
    at("messages/expiring"),
    command([OTHER_DEVICE], fromNow(2 * MINUTE)),
  );
  batch.set(
    at("messages/later"),
    command([OTHER_DEVICE], fromNow(10 * MINUTE)),
  );
  await batch.commit();
}

/** Resolves on the first snapshot from the server, as a display's listener gets it. */
function listen(target: DocumentReference | Query): Promise<void> {
  return new Promise((resolve, reject) => {
    const options = { includeMetadataChanges: true };
    let stop = () => {};
    const next = (snapshot: { metadata: SnapshotMetadata }) => {
      if (snapshot.metadata.fromCache) return;
      stop();
      resolve();
    };
    stop =
      target.type === "document"
        ? onSnapshot(target, options, next, reject)
        : onSnapshot(target, options, next, reject);
  });
}

/** "denied" for a permission error; any other failure fails the test. */
async function outcome(
  operation: () => Promise<unknown>,
): Promise<"allowed" | "denied"> {
  try {
    await operation();
    return "allowed";
  } catch (error) {
    if ((error as { code?: string }).code === "permission-denied")
      return "denied";
    throw error;
  }
}

interface Case {
  name: string;
  expected: "allowed" | "denied";
  run: (db: Firestore, ownId: string) => Promise<unknown>;
  /** Done as administrator before the operation. */
  arrange?: (db: Firestore) => Promise<unknown>;
}
type Operation = Case["run"];
const allowed = (name: string, run: Operation, arrange?: Case["arrange"]) =>
  ({ name, expected: "allowed", run, arrange }) as Case;
const denied = (name: string, run: Operation, arrange?: Case["arrange"]) =>
  ({ name, expected: "denied", run, arrange }) as Case;

const ref = (db: Firestore, path: string) => doc(db, path);
const addChange = (db: Firestore, fields: DocumentData) =>
  addDoc(collection(db, "changes"), { ...aChange(), ...fields });
const addInformation = (db: Firestore, fields: DocumentData) =>
  addDoc(collection(db, "informations"), { ...anInformation(), ...fields });
const setBroadcast = (db: Firestore, fields: DocumentData) =>
  setDoc(ref(db, "store/live"), { ...aBroadcast(), ...fields });
const setAlert = (db: Firestore, fields: DocumentData) =>
  setDoc(ref(db, "store/overlayalert"), { ...anAlert(), ...fields });
const saveKeys = (db: Firestore, data: DocumentData) =>
  setDoc(ref(db, "store/auth"), data);
const without = (data: DocumentData, key: string) => {
  const copy = { ...data };
  delete copy[key];
  return copy;
};

const CASES: Case[] = [
  // Reads: listeners and gets of what the table lists.
  allowed("get store/configuration", (db) =>
    getDoc(ref(db, "store/configuration")),
  ),
  allowed("listen to store/configuration", (db) =>
    listen(ref(db, "store/configuration")),
  ),
  allowed("get store/auth", (db) => getDoc(ref(db, "store/auth"))),
  allowed("listen to store/live", (db) => listen(ref(db, "store/live"))),
  allowed("listen to store/overlayalert", (db) =>
    listen(ref(db, "store/overlayalert")),
  ),
  allowed("listen to changes", (db) => listen(collection(db, "changes"))),
  allowed("listen to informations", (db) =>
    listen(collection(db, "informations")),
  ),
  allowed("listen to messages", (db) => listen(collection(db, "messages"))),
  denied("get one change", (db) => getDoc(ref(db, "changes/seeded"))),
  denied("get one information", (db) => getDoc(ref(db, "informations/seeded"))),
  denied("get one message", (db) => getDoc(ref(db, "messages/pending"))),
  denied("list the store collection", (db) => getDocs(collection(db, "store"))),
  denied("get another path", (db) => getDoc(ref(db, "elsewhere/doc"))),

  // Settings, other paths.
  denied("set store/configuration", (db) =>
    setDoc(ref(db, "store/configuration"), {
      killSwitch: { activated: true, showAnnouncement: true },
    }),
  ),
  denied("update store/configuration", (db) =>
    updateDoc(ref(db, "store/configuration"), {
      "killSwitch.activated": true,
    }),
  ),
  denied("delete store/configuration", (db) =>
    deleteDoc(ref(db, "store/configuration")),
  ),
  denied("write another store document", (db) =>
    setDoc(ref(db, "store/other"), { content: "x" }),
  ),
  denied("write another collection", (db) =>
    setDoc(ref(db, "elsewhere/doc"), { content: "x" }),
  ),

  // Access keys.
  allowed("save the access keys with the admin keys as loaded", (db) =>
    saveKeys(db, {
      tokens: ["staff-key-1", "new key 3", longText(200)],
      adminTokens: ADMIN_KEYS,
    }),
  ),
  allowed("save an empty list of access keys", (db) =>
    saveKeys(db, { tokens: [], adminTokens: ADMIN_KEYS }),
  ),
  denied(
    "create store/auth",
    (db) => saveKeys(db, { tokens: [], adminTokens: ADMIN_KEYS }),
    (db) => deleteDoc(ref(db, "store/auth")),
  ),
  denied("delete store/auth", (db) => deleteDoc(ref(db, "store/auth"))),
  denied("add an admin key", (db) =>
    saveKeys(db, { tokens: [], adminTokens: [...ADMIN_KEYS, "mine"] }),
  ),
  denied("add an admin key by update", (db) =>
    updateDoc(ref(db, "store/auth"), { adminTokens: arrayUnion("mine") }),
  ),
  denied("save the keys without admin keys", (db) =>
    saveKeys(db, { tokens: ["staff-key-1"] }),
  ),
  denied("save the keys with another field", (db) =>
    saveKeys(db, { tokens: [], adminTokens: ADMIN_KEYS, owner: "me" }),
  ),
  ...(
    [
      ["an empty key", ["ok", ""]],
      ["a key of 201 characters", [longText(201)]],
      ["a key that is not text", ["ok", 42]],
      ["a key with a line break", ["two\nlines"]],
      ["1001 keys", Array.from({ length: 1001 }, (_, i) => `key-${i}`)],
      ["keys that are not a list", "staff-key-1"],
    ] as const
  ).map(([name, tokens]) =>
    denied(`save ${name}`, (db) =>
      saveKeys(db, { tokens, adminTokens: ADMIN_KEYS }),
    ),
  ),

  // Changes and the irregular-timetable switch.
  allowed("add a change", (db) => addChange(db, {})),
  allowed("add a change with empty texts but the subject, lesson 0", (db) =>
    addChange(db, {
      lesson: 0,
      subject: "M",
      from: "",
      to: "",
      room: "",
      description: "",
    }),
  ),
  allowed("add a change of lesson 99 with the longest texts", (db) =>
    addChange(db, {
      lesson: 99,
      subject: longText(200),
      room: longText(200),
      description: longText(5000),
    }),
  ),
  // Limits count characters, not bytes.
  allowed("add a change with a subject of 200 accented letters", (db) =>
    addChange(db, { subject: "ő".repeat(200) }),
  ),
  allowed("delete a change", (db) => deleteDoc(ref(db, "changes/seeded"))),
  denied("edit a change", (db) =>
    updateDoc(ref(db, "changes/seeded"), { to: "Fekete Ádám" }),
  ),
  ...(
    [
      ["the lesson as text", { lesson: "3" }],
      ["lesson 3.5", { lesson: 3.5 }],
      ["lesson 100", { lesson: 100 }],
      ["lesson -1", { lesson: -1 }],
      ["a subject that is not text", { subject: 7 }],
      ["an empty subject", { subject: "" }],
      ["a subject of 201 characters", { subject: longText(201) }],
      ["a note of 5001 characters", { description: longText(5001) }],
      ["the timestamp as text", { timestamp: "2025-01-01" }],
      ["another field", { hidden: false }],
    ] as const
  ).map(([name, fields]) =>
    denied(`add a change with ${name}`, (db) => addChange(db, fields)),
  ),
  denied("add a change without a note", (db) =>
    addDoc(collection(db, "changes"), without(aChange(), "description")),
  ),
  allowed("set the switch", (db) =>
    setDoc(ref(db, "changes/disableActivityBar"), { active: true }),
  ),
  allowed("delete the switch and set it again", async (db) => {
    await deleteDoc(ref(db, "changes/disableActivityBar"));
    await setDoc(ref(db, "changes/disableActivityBar"), { active: true });
  }),
  denied("set the switch to false", (db) =>
    setDoc(ref(db, "changes/disableActivityBar"), { active: false }),
  ),
  denied("set the switch with another field", (db) =>
    setDoc(ref(db, "changes/disableActivityBar"), {
      active: true,
      lesson: 1,
    }),
  ),
  denied("write a change as the switch", (db) =>
    setDoc(ref(db, "changes/disableActivityBar"), aChange()),
  ),

  // Informations.
  allowed("add an information", (db) => addInformation(db, {})),
  allowed("add an information with the longest texts", (db) =>
    addInformation(db, { title: longText(200), description: longText(5000) }),
  ),
  allowed("edit an information as a whole", (db) =>
    setDoc(ref(db, "informations/seeded"), {
      ...anInformation(),
      title: "Vízszünet vége",
      priority: 0,
    }),
  ),
  allowed("delete an information", (db) =>
    deleteDoc(ref(db, "informations/seeded")),
  ),
  ...(
    [
      ["priority 3", { priority: 3 }],
      ["priority as text", { priority: "1" }],
      ["a title of 201 characters", { title: longText(201) }],
      ["a description of 5001 characters", { description: longText(5001) }],
      ["a description that is not text", { description: ["x"] }],
      ["the timestamp as a number", { timestamp: Date.now() }],
      ["another field", { author: "me" }],
    ] as const
  ).map(([name, fields]) =>
    denied(`add an information with ${name}`, (db) =>
      addInformation(db, fields),
    ),
  ),
  denied("edit an information without its priority", (db) =>
    setDoc(
      ref(db, "informations/seeded"),
      without(anInformation(), "priority"),
    ),
  ),

  // Live broadcast.
  allowed("send a live broadcast", (db) => setBroadcast(db, {})),
  allowed(
    "send a live broadcast when none is active",
    (db) => setBroadcast(db, { content: longText(2000) }),
    (db) => deleteDoc(ref(db, "store/live")),
  ),
  allowed(
    "mark a broadcast without expiry hidden",
    (db) => updateDoc(ref(db, "store/live"), { hidden: true }),
    (db) => setDoc(ref(db, "store/live"), { content: "no expiry" }),
  ),
  allowed("end a live broadcast", (db) => deleteDoc(ref(db, "store/live"))),
  denied("send a live broadcast with content that is not text", (db) =>
    setBroadcast(db, { content: 42 }),
  ),
  denied("send a live broadcast of 2001 characters", (db) =>
    setBroadcast(db, { content: longText(2001) }),
  ),
  denied("send a live broadcast with the expiry as text", (db) =>
    setBroadcast(db, { expireOn: "soon" }),
  ),
  denied("send a live broadcast marked hidden", (db) =>
    setBroadcast(db, { hidden: true }),
  ),
  denied("send a live broadcast without expiry", (db) =>
    setDoc(ref(db, "store/live"), { content: "no expiry" }),
  ),
  denied(
    "change another field of a hidden broadcast",
    (db) => updateDoc(ref(db, "store/live"), { content: "changed" }),
    (db) => setDoc(ref(db, "store/live"), { content: "old", hidden: true }),
  ),
  denied("set hidden to false", (db) =>
    updateDoc(ref(db, "store/live"), { hidden: false }),
  ),
  denied("set hidden and the expiry", (db) =>
    updateDoc(ref(db, "store/live"), {
      hidden: true,
      expireOn: fromNow(60 * MINUTE),
    }),
  ),

  // Overlay alert.
  allowed("send an alert", (db) => setAlert(db, {})),
  allowed("send an alert in lower-case colours", (db) =>
    setAlert(db, { backgroundColor: "#00c853", color: "#ffffff" }),
  ),
  allowed("end an alert", (db) => deleteDoc(ref(db, "store/overlayalert"))),
  ...(
    [
      ["a colour name", { color: "red" }],
      ["a five-digit colour", { backgroundColor: "#12345" }],
      ["a colour that is not hex", { backgroundColor: "#GGGGGG" }],
      ["a colour with more after it", { color: "#FFFFFF;x" }],
      ["an icon of 41 characters", { icon: longText(41) }],
      ["an icon that is not text", { icon: 1 }],
      ["content of 2001 characters", { content: longText(2001) }],
      ["the expiry as a number", { expireOn: Date.now() }],
      ["another field", { sound: "siren" }],
    ] as const
  ).map(([name, fields]) =>
    denied(`send an alert with ${name}`, (db) => setAlert(db, fields)),
  ),
  denied("send an alert without an icon", (db) =>
    setDoc(ref(db, "store/overlayalert"), without(anAlert(), "icon")),
  ),

  // Cloud commands.
  allowed("remove its own id from pendingTo", (db, ownId) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(ownId),
    }),
  ),
  denied("remove another device's id from pendingTo", (db) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(OTHER_DEVICE),
    }),
  ),
  denied("empty pendingTo", (db) =>
    updateDoc(ref(db, "messages/pending"), { pendingTo: [] }),
  ),
  denied("add an id to pendingTo", (db) =>
    updateDoc(ref(db, "messages/done"), { pendingTo: arrayUnion("more") }),
  ),
  denied("remove its own id and change the event", (db, ownId) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(ownId),
      event: "spa:hard_reload",
    }),
  ),
  denied("extend a command's expiry", (db) =>
    updateDoc(ref(db, "messages/expired"), { expiry: fromNow(MINUTE) }),
  ),
  denied("send a command", (db) =>
    addDoc(collection(db, "messages"), {
      event: "spa:reload",
      pendingTo: [OTHER_DEVICE],
      expiry: fromNow(MINUTE),
    }),
  ),
  allowed("delete a command with nobody left in pendingTo", (db) =>
    deleteDoc(ref(db, "messages/done")),
  ),
  allowed("delete an expired command", (db) =>
    deleteDoc(ref(db, "messages/expired")),
  ),
  allowed("delete a command that expires in two minutes", (db) =>
    deleteDoc(ref(db, "messages/expiring")),
  ),
  allowed("delete a command that another device has just deleted", (db) =>
    deleteDoc(ref(db, "messages/gone")),
  ),
  denied("delete a command that expires in ten minutes", (db) =>
    deleteDoc(ref(db, "messages/later")),
  ),
  denied("delete a command with devices still pending", (db) =>
    deleteDoc(ref(db, "messages/pending")),
  ),
];

// What every admitted user may do, and an identity that is not admitted
// may not: reads, adding and deleting content, saving the keys, commands.
const MAIN_OPERATIONS = [
  "get store/configuration",
  "listen to store/configuration",
  "get store/auth",
  "save the access keys with the admin keys as loaded",
  "listen to changes",
  "add a change",
  "delete a change",
  "set the switch",
  "listen to informations",
  "add an information",
  "delete an information",
  "listen to store/live",
  "send a live broadcast",
  "end a live broadcast",
  "listen to store/overlayalert",
  "send an alert",
  "end an alert",
  "listen to messages",
  "remove its own id from pendingTo",
  "delete a command with nobody left in pendingTo",
];
const MAIN_CASES = CASES.filter(({ name }) => MAIN_OPERATIONS.includes(name));

interface Identity {
  name: string;
  signIn: () => Promise<Client>;
  /** The token's sign-in provider; null when not signed in. */
  provider: string | null;
  /** More of the token's claims it must have, so that a refusal is for this identity. */
  claims?: Record<string, unknown>;
  admitted: boolean;
}
const tokenIdentity = (name: string, claims: Record<string, unknown>) =>
  ({
    name,
    signIn: () => customTokenClient(PROJECT, DEVICE_ID, claims),
    provider: "custom",
    claims: { user_id: DEVICE_ID, ...claims },
    admitted: false,
  }) satisfies Identity;

// In sign-in order: the Google sign-in with the debug address comes after the
// debug user's own, which it ends for new sign-ins.
const IDENTITIES: Identity[] = [
  {
    name: "not signed in",
    signIn: async () => newClient(PROJECT),
    provider: null,
    admitted: false,
  },
  {
    name: "a device",
    signIn: () => deviceClient(PROJECT, DEVICE_ID),
    provider: "custom",
    claims: { user_id: DEVICE_ID, device: true },
    admitted: true,
  },
  {
    name: "the debug e-mail user",
    signIn: () => emailClient(PROJECT, DEBUG_EMAIL, DEBUG_PASSWORD),
    provider: "password",
    claims: { email: DEBUG_EMAIL },
    admitted: true,
  },
  {
    name: "an anonymous user",
    signIn: () => anonymousClient(PROJECT),
    provider: "anonymous",
    admitted: false,
  },
  {
    name: "a stranger signed up with e-mail",
    signIn: () =>
      emailClient(PROJECT, `stranger-${RUN}@ervalda.test`, "any-password"),
    provider: "password",
    claims: { email: `stranger-${RUN}@ervalda.test` },
    admitted: false,
  },
  {
    // The claim counts only on the management server's custom token.
    name: "an e-mail user given device: true",
    signIn: () =>
      emailClientWithClaims(
        PROJECT,
        `tagged-${RUN}@ervalda.test`,
        "any-password",
        { device: true },
      ),
    provider: "password",
    claims: { email: `tagged-${RUN}@ervalda.test`, device: true },
    admitted: false,
  },
  tokenIdentity("a custom token without claims", {}),
  tokenIdentity("a custom token with device: false", { device: false }),
  tokenIdentity('a custom token with device: "true"', { device: "true" }),
  tokenIdentity("a custom token with device: 1", { device: 1 }),
  // A custom token cannot set token.firebase: the claim lands beside it.
  tokenIdentity("a custom token claiming the password provider", {
    sign_in_provider: "password",
  }),
  {
    // The emulator drops an e-mail claim; Firebase itself keeps it, which is
    // why the provider is checked too.
    ...tokenIdentity("a custom token carrying the debug address", {
      email: DEBUG_EMAIL,
    }),
    claims: { user_id: DEVICE_ID },
  },
  {
    name: "the debug address signed in with Google",
    signIn: () => googleClient(PROJECT, DEBUG_EMAIL),
    provider: "google.com",
    claims: { email: DEBUG_EMAIL, email_verified: true },
    admitted: false,
  },
];

beforeAll(async () => {
  await loadRules(PROJECT, deploymentRules(DEBUG_EMAIL));
  admin = adminClient(PROJECT);
  for (const identity of IDENTITIES)
    users[identity.name] = await identity.signIn();
});

afterAll(async () => {
  for (const client of Object.values(users)) await client.close();
  await admin?.close();
});

it("the main operations are all allowed to an admitted user", () => {
  expect(MAIN_CASES.map(({ name }) => name).sort()).toEqual(
    [...MAIN_OPERATIONS].sort(),
  );
  for (const { name, expected } of MAIN_CASES)
    expect(expected, name).toBe("allowed");
});

// Plain describes: vitest shortens names formatted from objects.
for (const identity of IDENTITIES)
  describe(identity.name, () => {
    const client = () => users[identity.name]!;
    const ownId = () => client().auth.currentUser?.uid ?? "";

    beforeEach(async () => {
      await clearFirestore(PROJECT);
      await seed(admin.db, ownId());
    });

    it("is signed in with the expected identity", async () => {
      const user = client().auth.currentUser;
      if (identity.provider === null) {
        expect(user).toBeNull();
        return;
      }
      const { claims, signInProvider } = await user!.getIdTokenResult();
      expect(signInProvider).toBe(identity.provider);
      expect(claims).toMatchObject(identity.claims ?? {});
      expect(ownId()).not.toBe("");
    });

    // Not signed in: refused the whole table. Signed in but not admitted: the
    // main operations, each of which an admitted user may do.
    const cases =
      identity.admitted || identity.provider === null ? CASES : MAIN_CASES;
    it.each(cases)("$name", async ({ expected, run, arrange }) => {
      if (arrange) await arrange(admin.db);
      expect(await outcome(() => run(client().db, ownId()))).toBe(
        identity.admitted ? expected : "denied",
      );
    });
  });

describe("a device acknowledging a command", () => {
  it("leaves the other devices in pendingTo and the rest unchanged", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, DEVICE_ID);
    const device = users["a device"]!;
    await updateDoc(doc(device.db, "messages/pending"), {
      pendingTo: arrayRemove(DEVICE_ID),
    });
    const stored = (await getDoc(doc(admin.db, "messages/pending"))).data();
    expect(stored).toMatchObject({
      event: "spa:reload",
      pendingTo: [OTHER_DEVICE],
    });
  });
});

// Other rules in force for other projects, against a device, the local
// stack's debug user and a stranger.
for (const { rules, project, load, admitted: admittedNames } of [
  {
    rules: "the committed firestore.rules, deployed as is",
    project: "demo-ervalda-rules-committed",
    load: (project: string) =>
      loadRules(project, readFileSync(`${REPOSITORY}firestore.rules`, "utf8")),
    admitted: ["a device"],
  },
  {
    // The stack's rules stay in force for every project not given others.
    rules: "the rules the local stack starts with",
    project: "demo-ervalda-rules-stack",
    load: async () => {},
    admitted: ["a device", "the local stack's debug user"],
  },
])
  describe(rules, () => {
    const env = import.meta.env;
    const clients: Record<string, Client> = {};
    let owner: Client;

    beforeAll(async () => {
      await load(project);
      owner = adminClient(project);
      clients["a device"] = await deviceClient(project, DEVICE_ID);
      clients["the local stack's debug user"] = await emailClient(
        project,
        atob(env.VITE_DEV_USER_EMAIL ?? ""),
        atob(env.VITE_DEV_USER_PASSWORD ?? ""),
      );
      clients["a stranger signed up with e-mail"] = await emailClient(
        project,
        `stranger-${RUN}@ervalda.test`,
        "any-password",
      );
    });

    afterAll(async () => {
      for (const client of Object.values(clients)) await client.close();
      await owner?.close();
    });

    describe.each([
      "a device",
      "the local stack's debug user",
      "a stranger signed up with e-mail",
    ])("%s", (name) => {
      it.each(MAIN_CASES)("$name", async ({ expected, run, arrange }) => {
        const client = clients[name]!;
        const ownId = client.auth.currentUser!.uid;
        await clearFirestore(project);
        await seed(owner.db, ownId);
        if (arrange) await arrange(owner.db);
        expect(await outcome(() => run(client.db, ownId))).toBe(
          admittedNames.includes(name) ? expected : "denied",
        );
      });
    });
  });
