// The security rules against the emulator, as scripts/firestore-rules writes
// them for a deployment with a debug address of this run's own: one table of
// operations, each allowed to the roles it names and refused to every other
// identity. The roles: a screen (device token), staff and an administrator
// (staff tokens with a valid session document) and the debug e-mail user,
// which stands in for both a screen and an administrator. A user who is not
// signed in is refused the whole table; every other identity (anonymous, a
// stranger's e-mail, custom tokens without a true device or staff claim,
// staff tokens whose session is gone, expired or someone else's, the debug
// address through another provider) the table's main operations, or gets
// only staff rights where its admin claim or session falls short.
// The committed firestore.rules, deployed as is, admit devices and staff and
// no debug user; the rules the local stack starts with admit its debug user.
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
  serverTimestamp,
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
  editStamp,
  emailClient,
  emailClientWithClaims,
  googleClient,
  loadRules,
  newClient,
  staffClient,
  type Client,
  type StaffClient,
  type StaffSession,
} from "../support/emulators";
import { UNTIL_ENDED_EXPIRY } from "../../src/lib/staffwrites";

const REPOSITORY = fileURLToPath(new URL("../../../", import.meta.url));

const PROJECT = "demo-ervalda-rules";
// Addresses of this run: a Google sign-in takes over an address's user.
const RUN = Date.now().toString(36);
const DEBUG_EMAIL = `rules-debug-${RUN}@ervalda.test`;
const DEBUG_PASSWORD = "rules-debug-password";
const DEVICE_ID = "a1b2c3d4".repeat(8);
const OTHER_DEVICE = "9f".repeat(32);
const OTHER_STAFF = `staff-${"5e".repeat(16)}`;
const ADMIN_KEYS = ["admin-key-1"];
const STAFF_LABEL = "Tanári szoba 🍎";

const fromNow = (ms: number) => Timestamp.fromMillis(Date.now() + ms);
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
/** The UTC date `days` from now, "YYYY-MM-DD": yesterday's is over in every
 * time zone's morning, tomorrow's in none yet. */
const utcDay = (days: number) =>
  new Date(Date.now() + days * 24 * HOUR).toISOString().slice(0, 10);
const longText = (length: number) => "x".repeat(length);

type Role = "device" | "staff" | "admin" | "debug";
const EVERYONE: Role[] = ["device", "staff", "admin", "debug"];
const DISPLAYS: Role[] = ["device", "debug"];
const EDITORS: Role[] = ["staff", "admin", "debug"];
const ADMINS: Role[] = ["admin", "debug"];
const SESSIONS: Role[] = ["staff", "admin"];
const NOBODY: Role[] = [];

/** The signed-in user as the operations need it. */
interface Me {
  uid: string;
  /** The token's label claim. */
  label: string | null;
  /** The staff session the token names. */
  session: string | null;
}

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
// Both well beyond the five minutes of a display's clock leeway.
const aBroadcast = (): DocumentData => ({
  content: "Tűzriadó-gyakorlat 10:30-kor.",
  expireOn: fromNow(HOUR),
});
const anAlert = (): DocumentData => ({
  content: "Hagyja el az épületet!",
  backgroundColor: "#242424",
  color: "#FF9F0A",
  icon: "circle-user",
  expireOn: fromNow(HOUR),
});
const anAuditEntry = (me: Me): DocumentData => ({
  at: serverTimestamp(),
  by: me.uid,
  label: me.label,
  action: "create",
  path: "changes/abc123",
  summary: "3. óra - Matematika",
});

let admin: Client;
const users: Record<string, Client> = {};
/** The session documents the server would hold for the signed-in staff. */
const sessions: StaffSession[] = [];

/** The state every case starts from, written by the administrator `db`;
 * `ownId` is the signed-in user's uid. */
async function seed(
  db: Firestore,
  ownId: string,
  staffSessions: StaffSession[] = sessions,
): Promise<void> {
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
  batch.set(at("audit/seeded"), {
    at: Timestamp.now(),
    by: OTHER_STAFF,
    label: null,
    action: "delete",
    path: "informations/old",
    summary: "Régi hír",
  });
  for (const session of staffSessions) {
    batch.set(at(`staffSessions/${session.id}`), {
      uid: session.uid,
      admin: session.admin,
      keyDigest: session.keyDigest,
      createdAt: Timestamp.fromDate(session.createdAt),
      expiresAt: Timestamp.fromDate(session.expiresAt),
    });
  }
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
  /** The roles that may do it; every other identity is refused. */
  allowedTo: Role[];
  run: (db: Firestore, me: Me) => Promise<unknown>;
  /** Done as administrator before the operation. */
  arrange?: (db: Firestore, me: Me) => Promise<unknown>;
}
const rule = (
  name: string,
  allowedTo: Role[],
  run: Case["run"],
  arrange?: Case["arrange"],
): Case => ({ name, allowedTo, run, arrange });

const ref = (db: Firestore, path: string) => doc(db, path);
// Content as staff write it: with their uid and the server's time.
const addChange = (db: Firestore, me: Me, fields: DocumentData) =>
  addDoc(collection(db, "changes"), {
    ...aChange(),
    ...editStamp(me.uid),
    ...fields,
  });
const addInformation = (db: Firestore, me: Me, fields: DocumentData) =>
  addDoc(collection(db, "informations"), {
    ...anInformation(),
    ...editStamp(me.uid),
    ...fields,
  });
const setBroadcast = (db: Firestore, me: Me, fields: DocumentData) =>
  setDoc(ref(db, "store/live"), {
    ...aBroadcast(),
    ...editStamp(me.uid),
    ...fields,
  });
const setAlert = (db: Firestore, me: Me, fields: DocumentData) =>
  setDoc(ref(db, "store/overlayalert"), {
    ...anAlert(),
    ...editStamp(me.uid),
    ...fields,
  });
const setSwitch = (db: Firestore, me: Me, fields: DocumentData = {}) =>
  setDoc(ref(db, "changes/disableActivityBar"), {
    active: true,
    ...editStamp(me.uid),
    ...fields,
  });
const saveKeys = (db: Firestore, data: DocumentData) =>
  setDoc(ref(db, "store/auth"), data);
const addAuditEntry = (db: Firestore, me: Me, fields: DocumentData) =>
  addDoc(collection(db, "audit"), { ...anAuditEntry(me), ...fields });
const without = (data: DocumentData, ...keys: string[]) => {
  const copy = { ...data };
  for (const key of keys) delete copy[key];
  return copy;
};
const keysWithLabels = (count: number) => {
  const tokens = Array.from({ length: count - 1 }, (_, i) => `key-${i}`);
  const labels = Object.fromEntries(
    [...tokens, ...ADMIN_KEYS].map((key, i) => [key, `Terem ${i}`]),
  );
  return { tokens, adminTokens: ADMIN_KEYS, labels };
};

const CASES: Case[] = [
  // Reads: listeners and gets of what the table lists.
  rule("get store/configuration", EVERYONE, (db) =>
    getDoc(ref(db, "store/configuration")),
  ),
  rule("listen to store/configuration", EVERYONE, (db) =>
    listen(ref(db, "store/configuration")),
  ),
  rule("get store/auth", ADMINS, (db) => getDoc(ref(db, "store/auth"))),
  rule("listen to store/live", EVERYONE, (db) => listen(ref(db, "store/live"))),
  rule("listen to store/overlayalert", EVERYONE, (db) =>
    listen(ref(db, "store/overlayalert")),
  ),
  rule("listen to changes", EVERYONE, (db) =>
    listen(collection(db, "changes")),
  ),
  rule("listen to informations", EVERYONE, (db) =>
    listen(collection(db, "informations")),
  ),
  rule("listen to messages", DISPLAYS, (db) =>
    listen(collection(db, "messages")),
  ),
  // Staff read one to edit it in a transaction, or to undo its deletion.
  rule("get one change", EDITORS, (db) => getDoc(ref(db, "changes/seeded"))),
  rule("get one information", EDITORS, (db) =>
    getDoc(ref(db, "informations/seeded")),
  ),
  rule("get one message", NOBODY, (db) => getDoc(ref(db, "messages/pending"))),
  rule("list the store collection", NOBODY, (db) =>
    getDocs(collection(db, "store")),
  ),
  rule("get another path", NOBODY, (db) => getDoc(ref(db, "elsewhere/doc"))),

  // Settings, other paths.
  rule("set store/configuration", NOBODY, (db) =>
    setDoc(ref(db, "store/configuration"), {
      killSwitch: { activated: true, showAnnouncement: true },
    }),
  ),
  rule("update store/configuration", NOBODY, (db) =>
    updateDoc(ref(db, "store/configuration"), {
      "killSwitch.activated": true,
    }),
  ),
  rule("delete store/configuration", NOBODY, (db) =>
    deleteDoc(ref(db, "store/configuration")),
  ),
  rule("write another store document", NOBODY, (db) =>
    setDoc(ref(db, "store/other"), { content: "x" }),
  ),
  rule("write another collection", NOBODY, (db) =>
    setDoc(ref(db, "elsewhere/doc"), { content: "x" }),
  ),

  // Access keys: administrators only.
  rule("save the access keys with the admin keys as loaded", ADMINS, (db) =>
    saveKeys(db, {
      tokens: ["staff-key-1", "new key 3", longText(200)],
      adminTokens: ADMIN_KEYS,
    }),
  ),
  rule("save an empty list of access keys", ADMINS, (db) =>
    saveKeys(db, { tokens: [], adminTokens: ADMIN_KEYS }),
  ),
  rule("save the keys with labels", ADMINS, (db) =>
    saveKeys(db, {
      tokens: ["staff-key-1", "staff-key-2"],
      adminTokens: ADMIN_KEYS,
      labels: {
        "staff-key-1": "Tanári szoba",
        "staff-key-2": "ő".repeat(60),
        "admin-key-1": "Igazgató <b>🙂</b>",
      },
    }),
  ),
  rule("save 1000 labels", ADMINS, (db) => saveKeys(db, keysWithLabels(1000))),
  rule(
    "create store/auth",
    NOBODY,
    (db) => saveKeys(db, { tokens: [], adminTokens: ADMIN_KEYS }),
    (db) => deleteDoc(ref(db, "store/auth")),
  ),
  rule("delete store/auth", NOBODY, (db) => deleteDoc(ref(db, "store/auth"))),
  rule("add an admin key", ADMINS, (db) =>
    saveKeys(db, { tokens: [], adminTokens: [...ADMIN_KEYS, "mine"] }),
  ),
  rule("add an admin key by update", ADMINS, (db) =>
    updateDoc(ref(db, "store/auth"), { adminTokens: arrayUnion("mine") }),
  ),
  rule("replace the admin keys", ADMINS, (db) =>
    saveKeys(db, { tokens: [], adminTokens: ["new admin key"] }),
  ),
  rule("remove every admin key", NOBODY, (db) =>
    saveKeys(db, { tokens: ["staff-key-1"], adminTokens: [] }),
  ),
  rule("save the keys without admin keys", NOBODY, (db) =>
    saveKeys(db, { tokens: ["staff-key-1"] }),
  ),
  rule("save the keys with another field", NOBODY, (db) =>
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
    rule(`save ${name}`, NOBODY, (db) =>
      saveKeys(db, { tokens, adminTokens: ADMIN_KEYS }),
    ),
  ),
  ...(
    [
      ["an empty admin key", ["admin-key-1", ""]],
      ["an admin key of 201 characters", [longText(201)]],
      ["an admin key with a line break", ["admin\nkey"]],
      ["1001 admin keys", Array.from({ length: 1001 }, (_, i) => `a-${i}`)],
      ["admin keys that are not a list", "admin-key-1"],
    ] as const
  ).map(([name, adminTokens]) =>
    rule(`save ${name}`, NOBODY, (db) =>
      saveKeys(db, { tokens: [], adminTokens }),
    ),
  ),
  ...(
    [
      ["an empty label", { "staff-key-1": "" }],
      ["a label of 61 characters", { "staff-key-1": "ő".repeat(61) }],
      ["a label with a line feed", { "staff-key-1": "Tanári\nszoba" }],
      ["a label with a carriage return", { "staff-key-1": "Tanári\rszoba" }],
      ["a label with a line separator", { "staff-key-1": "Tanári\u2028szoba" }],
      ["a label that is not text", { "staff-key-1": 7 }],
      ["a label of a key that is not in the document", { "old-key": "Régi" }],
      ["labels that are not a map", ["Tanári szoba"]],
    ] as const
  ).map(([name, labels]) =>
    rule(`save ${name}`, NOBODY, (db) =>
      saveKeys(db, {
        tokens: ["staff-key-1"],
        adminTokens: ADMIN_KEYS,
        labels,
      }),
    ),
  ),
  rule("save 1001 labels", NOBODY, (db) => saveKeys(db, keysWithLabels(1001))),

  // Changes and the irregular-timetable switch.
  rule("add a change", EDITORS, (db, me) => addChange(db, me, {})),
  rule(
    "add a change with empty texts but the subject, lesson 0",
    EDITORS,
    (db, me) =>
      addChange(db, me, {
        lesson: 0,
        subject: "M",
        from: "",
        to: "",
        room: "",
        description: "",
      }),
  ),
  rule("add a change of lesson 99 with the longest texts", EDITORS, (db, me) =>
    addChange(db, me, {
      lesson: 99,
      subject: longText(200),
      room: longText(200),
      description: longText(5000),
    }),
  ),
  // Limits count characters, not bytes.
  rule(
    "add a change with a subject of 200 accented letters",
    EDITORS,
    (db, me) => addChange(db, me, { subject: "ő".repeat(200) }),
  ),
  // The dev build's panel writes without the stamp; staff must stamp.
  rule("add a change without the stamp", ["debug"], (db) =>
    addDoc(collection(db, "changes"), aChange()),
  ),
  rule("add a change in another user's name", NOBODY, (db, me) =>
    addChange(db, me, { editedBy: OTHER_STAFF }),
  ),
  rule("add a change edited at the client's time", NOBODY, (db, me) =>
    addChange(db, me, { editedAt: Timestamp.now() }),
  ),
  rule("add a change with editedBy but no editedAt", NOBODY, (db, me) =>
    addDoc(collection(db, "changes"), { ...aChange(), editedBy: me.uid }),
  ),
  // A display deletes the changes of earlier days; staff delete any.
  rule("delete a change", EVERYONE, (db) =>
    deleteDoc(ref(db, "changes/seeded")),
  ),
  rule(
    "delete a change that another display has just deleted",
    EVERYONE,
    (db) => deleteDoc(ref(db, "changes/gone")),
  ),
  // Staff edit a change (and a save retried offline writes it again).
  rule("edit a change", EDITORS, (db, me) =>
    updateDoc(ref(db, "changes/seeded"), {
      to: "Fekete Ádám",
      ...editStamp(me.uid),
    }),
  ),
  rule("edit a change into lesson 100", NOBODY, (db, me) =>
    updateDoc(ref(db, "changes/seeded"), {
      lesson: 100,
      ...editStamp(me.uid),
    }),
  ),
  rule(
    "edit a change under its previous editor's stamp",
    NOBODY,
    (db) => updateDoc(ref(db, "changes/seeded"), { to: "Fekete Ádám" }),
    (db) =>
      setDoc(ref(db, "changes/seeded"), {
        ...aChange(),
        editedBy: OTHER_STAFF,
        editedAt: fromNow(-HOUR),
      }),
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
    rule(`add a change with ${name}`, NOBODY, (db, me) =>
      addChange(db, me, fields),
    ),
  ),
  // A change for a school day: a date that exists, "YYYY-MM-DD".
  ...(
    [
      ["tomorrow", utcDay(1)],
      ["29 February of a leap year", "2028-02-29"],
      ["the last day Firestore stores", "9999-12-31"],
    ] as const
  ).map(([name, day]) =>
    rule(`add a change for ${name}`, EDITORS, (db, me) =>
      addChange(db, me, { day }),
    ),
  ),
  ...(
    [
      ["29 February of a common year", "2027-02-29"],
      ["30 February", "2028-02-30"],
      ["month 13", "2026-13-01"],
      ["month 0", "2026-00-10"],
      ["day 0", "2026-12-00"],
      ["day 32", "2026-12-32"],
      ["year 0", "0000-01-01"],
      ["a date without leading zeros", "2026-1-5"],
      ["a date with a time", "2026-01-05T00:00"],
      ["a date with a blank before it", " 2026-01-05"],
      ["a date written the Hungarian way", "2026. 01. 05."],
      ["an empty day", ""],
      ["the day as a timestamp", Timestamp.now()],
      ["the day as a number", 20260105],
      ["the day as null", null],
    ] as const
  ).map(([name, day]) =>
    rule(`add a change for ${name}`, NOBODY, (db, me) =>
      addChange(db, me, { day }),
    ),
  ),
  // A screen's scan removes the changes of earlier days, never those of a
  // day that is not over anywhere yet.
  ...(
    [
      ["of yesterday (UTC)", utcDay(-1), EVERYONE],
      ["of last year", `${Number(utcDay(0).slice(0, 4)) - 1}-06-15`, EVERYONE],
      ["of tomorrow (UTC)", utcDay(1), EDITORS],
      ["of next year", `${Number(utcDay(0).slice(0, 4)) + 1}-06-15`, EDITORS],
    ] as const
  ).map(([name, day, roles]) =>
    rule(
      `delete a change ${name}`,
      roles,
      (db) => deleteDoc(ref(db, "changes/dated")),
      (db) => setDoc(ref(db, "changes/dated"), { ...aChange(), day }),
    ),
  ),
  rule("add a change without a note", NOBODY, (db, me) =>
    addDoc(collection(db, "changes"), {
      ...without(aChange(), "description"),
      ...editStamp(me.uid),
    }),
  ),
  rule("set the switch", EDITORS, (db, me) => setSwitch(db, me)),
  rule("set the switch without the stamp", ["debug"], (db) =>
    setDoc(ref(db, "changes/disableActivityBar"), { active: true }),
  ),
  rule("delete the switch", EDITORS, (db) =>
    deleteDoc(ref(db, "changes/disableActivityBar")),
  ),
  rule("delete the switch and set it again", EDITORS, async (db, me) => {
    await deleteDoc(ref(db, "changes/disableActivityBar"));
    await setSwitch(db, me);
  }),
  rule("set the switch to false", NOBODY, (db, me) =>
    setSwitch(db, me, { active: false }),
  ),
  rule("set the switch with another field", NOBODY, (db, me) =>
    setSwitch(db, me, { lesson: 1 }),
  ),
  rule("write a change as the switch", NOBODY, (db, me) =>
    setDoc(ref(db, "changes/disableActivityBar"), {
      ...aChange(),
      ...editStamp(me.uid),
    }),
  ),

  // Informations.
  rule("add an information", EDITORS, (db, me) => addInformation(db, me, {})),
  rule("add an information with the longest texts", EDITORS, (db, me) =>
    addInformation(db, me, {
      title: longText(200),
      description: longText(5000),
    }),
  ),
  rule("add an information without the stamp", ["debug"], (db) =>
    addDoc(collection(db, "informations"), anInformation()),
  ),
  rule("add an information in another user's name", NOBODY, (db, me) =>
    addInformation(db, me, { editedBy: OTHER_STAFF }),
  ),
  rule("edit an information as a whole", EDITORS, (db, me) =>
    setDoc(ref(db, "informations/seeded"), {
      ...anInformation(),
      title: "Vízszünet vége",
      priority: 0,
      ...editStamp(me.uid),
    }),
  ),
  rule("edit an information's title with a new stamp", EDITORS, (db, me) =>
    updateDoc(ref(db, "informations/seeded"), {
      title: "Vízszünet vége",
      ...editStamp(me.uid),
    }),
  ),
  rule(
    "edit an information's title under its previous editor's stamp",
    NOBODY,
    (db) => updateDoc(ref(db, "informations/seeded"), { title: "Átírva" }),
    (db) =>
      setDoc(ref(db, "informations/seeded"), {
        ...anInformation(),
        editedBy: OTHER_STAFF,
        editedAt: fromNow(-HOUR),
      }),
  ),
  rule("delete an information", EDITORS, (db) =>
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
    rule(`add an information with ${name}`, NOBODY, (db, me) =>
      addInformation(db, me, fields),
    ),
  ),
  // A notice's time window: a start, an end, or both, the end later.
  ...(
    [
      [
        "a time window",
        { showFrom: fromNow(HOUR), showUntil: fromNow(2 * HOUR) },
      ],
      ["a start only", { showFrom: fromNow(HOUR) }],
      ["an end only", { showUntil: fromNow(HOUR) }],
      [
        "a window that has begun",
        { showFrom: fromNow(-HOUR), showUntil: fromNow(HOUR) },
      ],
    ] as const
  ).map(([name, fields]) =>
    rule(`add an information with ${name}`, EDITORS, (db, me) =>
      addInformation(db, me, fields),
    ),
  ),
  rule("give an information a time window by update", EDITORS, (db, me) =>
    updateDoc(ref(db, "informations/seeded"), {
      showFrom: fromNow(HOUR),
      showUntil: fromNow(3 * HOUR),
      ...editStamp(me.uid),
    }),
  ),
  ...(
    [
      [
        "an end before its start",
        { showFrom: fromNow(2 * HOUR), showUntil: fromNow(HOUR) },
      ],
      [
        "an end at its start",
        { showFrom: fromNow(HOUR), showUntil: fromNow(HOUR) },
      ],
      ["the start as text", { showFrom: "2026-12-21T08:00" }],
      ["the end as a number", { showUntil: Date.now() + HOUR }],
      ["the start as null", { showFrom: null }],
      ["the end as a map", { showUntil: { seconds: 1 } }],
    ] as const
  ).map(([name, fields]) =>
    rule(`add an information with ${name}`, NOBODY, (db, me) =>
      addInformation(db, me, fields),
    ),
  ),
  // A screen deletes a notice once its end has passed, by its own clock.
  ...(
    [
      ["whose end has passed", { showUntil: fromNow(-MINUTE) }, EVERYONE],
      [
        "whose window is over",
        { showFrom: fromNow(-2 * HOUR), showUntil: fromNow(-HOUR) },
        EVERYONE,
      ],
      // Within the clock-skew leeway for a display whose clock runs ahead.
      [
        "that ends in two minutes",
        { showUntil: fromNow(2 * MINUTE) },
        EVERYONE,
      ],
      [
        "that ends in ten minutes",
        { showUntil: fromNow(10 * MINUTE) },
        EDITORS,
      ],
      ["that has not begun", { showFrom: fromNow(HOUR) }, EDITORS],
      ["with its end as text", { showUntil: "2020-01-01" }, EDITORS],
    ] as const
  ).map(([name, fields, roles]) =>
    rule(
      `delete an information ${name}`,
      roles,
      (db) => deleteDoc(ref(db, "informations/windowed")),
      (db) =>
        setDoc(ref(db, "informations/windowed"), {
          ...anInformation(),
          ...fields,
        }),
    ),
  ),
  rule(
    "delete an information that another display has just deleted",
    EVERYONE,
    (db) => deleteDoc(ref(db, "informations/gone")),
  ),
  rule("edit an information without its priority", NOBODY, (db, me) =>
    setDoc(ref(db, "informations/seeded"), {
      ...without(anInformation(), "priority"),
      ...editStamp(me.uid),
    }),
  ),

  // Live broadcast.
  rule("send a live broadcast", EDITORS, (db, me) => setBroadcast(db, me, {})),
  rule(
    "send a live broadcast when none is active",
    EDITORS,
    (db, me) => setBroadcast(db, me, { content: longText(2000) }),
    (db) => deleteDoc(ref(db, "store/live")),
  ),
  rule("send a live broadcast without the stamp", ["debug"], (db) =>
    setDoc(ref(db, "store/live"), aBroadcast()),
  ),
  rule("send a live broadcast in another user's name", NOBODY, (db, me) =>
    setBroadcast(db, me, { editedBy: OTHER_STAFF }),
  ),
  rule(
    "mark a broadcast without expiry hidden",
    DISPLAYS,
    (db) => updateDoc(ref(db, "store/live"), { hidden: true }),
    (db) => setDoc(ref(db, "store/live"), { content: "no expiry" }),
  ),
  // A display hides only what it never shows.
  rule("mark a broadcast with an expiry hidden", NOBODY, (db) =>
    updateDoc(ref(db, "store/live"), { hidden: true }),
  ),
  rule("end a live broadcast", EDITORS, (db) =>
    deleteDoc(ref(db, "store/live")),
  ),
  ...(
    [
      ["an expired broadcast", fromNow(-MINUTE), EVERYONE],
      // Within the clock-skew leeway for a display whose clock runs ahead.
      [
        "a broadcast that expires in two minutes",
        fromNow(2 * MINUTE),
        EVERYONE,
      ],
      [
        "a broadcast that expires in ten minutes",
        fromNow(10 * MINUTE),
        EDITORS,
      ],
      ["a broadcast without expiry", null, EDITORS],
    ] as const
  ).map(([name, expireOn, roles]) =>
    rule(
      `delete ${name}`,
      roles,
      (db) => deleteDoc(ref(db, "store/live")),
      (db) =>
        setDoc(ref(db, "store/live"), {
          content: "x",
          ...(expireOn ? { expireOn } : {}),
        }),
    ),
  ),
  rule(
    "delete a broadcast that another display has just deleted",
    EVERYONE,
    (db) => deleteDoc(ref(db, "store/live")),
    (db) => deleteDoc(ref(db, "store/live")),
  ),
  rule(
    "send a live broadcast with content that is not text",
    NOBODY,
    (db, me) => setBroadcast(db, me, { content: 42 }),
  ),
  rule("send a live broadcast of 2001 characters", NOBODY, (db, me) =>
    setBroadcast(db, me, { content: longText(2001) }),
  ),
  rule("send a live broadcast with the expiry as text", NOBODY, (db, me) =>
    setBroadcast(db, me, { expireOn: "soon" }),
  ),
  rule("send a live broadcast marked hidden", NOBODY, (db, me) =>
    setBroadcast(db, me, { hidden: true }),
  ),
  rule("send a live broadcast without expiry", NOBODY, (db, me) =>
    setDoc(ref(db, "store/live"), {
      content: "no expiry",
      ...editStamp(me.uid),
    }),
  ),
  rule(
    "change another field of a hidden broadcast",
    NOBODY,
    (db, me) =>
      updateDoc(ref(db, "store/live"), {
        content: "changed",
        ...editStamp(me.uid),
      }),
    (db) => setDoc(ref(db, "store/live"), { content: "old", hidden: true }),
  ),
  rule(
    "set hidden to false",
    NOBODY,
    (db) => updateDoc(ref(db, "store/live"), { hidden: false }),
    (db) => setDoc(ref(db, "store/live"), { content: "no expiry" }),
  ),
  rule(
    "set hidden and the expiry",
    NOBODY,
    (db) =>
      updateDoc(ref(db, "store/live"), {
        hidden: true,
        expireOn: fromNow(60 * MINUTE),
      }),
    (db) => setDoc(ref(db, "store/live"), { content: "no expiry" }),
  ),

  // Overlay alert: a screen never ends one early.
  rule("send an alert", EDITORS, (db, me) => setAlert(db, me, {})),
  rule("send an alert in lower-case colours", EDITORS, (db, me) =>
    setAlert(db, me, { backgroundColor: "#00c853", color: "#ffffff" }),
  ),
  rule("send an alert without the stamp", ["debug"], (db) =>
    setDoc(ref(db, "store/overlayalert"), anAlert()),
  ),
  rule("send an alert in another user's name", NOBODY, (db, me) =>
    setAlert(db, me, { editedBy: OTHER_STAFF }),
  ),
  rule("end an alert", EDITORS, (db) =>
    deleteDoc(ref(db, "store/overlayalert")),
  ),
  ...(
    [
      ["an expired alert", fromNow(-MINUTE), EVERYONE],
      ["an alert that expires in two minutes", fromNow(2 * MINUTE), EVERYONE],
      ["an alert that expires in ten minutes", fromNow(10 * MINUTE), EDITORS],
      // Never shown: the displays delete it.
      ["an alert without expiry", null, EVERYONE],
    ] as const
  ).map(([name, expireOn, roles]) =>
    rule(
      `delete ${name}`,
      roles,
      (db) => deleteDoc(ref(db, "store/overlayalert")),
      (db) =>
        setDoc(ref(db, "store/overlayalert"), {
          ...without(anAlert(), "expireOn"),
          ...(expireOn ? { expireOn } : {}),
        }),
    ),
  ),
  // Until staff end it: no screen deletes one, whatever its expiry says; an
  // untilEnded that is not the Boolean true changes nothing.
  ...(
    [
      ["an until-ended alert", UNTIL_ENDED_EXPIRY, true, EDITORS],
      ["an until-ended alert past its expiry", fromNow(-HOUR), true, EDITORS],
      ["an until-ended alert without expiry", null, true, EDITORS],
      [
        "an expired alert with untilEnded as text",
        fromNow(-HOUR),
        "true",
        EVERYONE,
      ],
    ] as const
  ).map(([name, expireOn, untilEnded, roles]) =>
    rule(
      `delete ${name}`,
      roles,
      (db) => deleteDoc(ref(db, "store/overlayalert")),
      (db) =>
        setDoc(ref(db, "store/overlayalert"), {
          ...without(anAlert(), "expireOn"),
          ...(expireOn ? { expireOn } : {}),
          untilEnded,
        }),
    ),
  ),
  rule("send an alert until ended", EDITORS, (db, me) =>
    setAlert(db, me, { expireOn: UNTIL_ENDED_EXPIRY, untilEnded: true }),
  ),
  rule(
    "delete an alert that another display has just deleted",
    EVERYONE,
    (db) => deleteDoc(ref(db, "store/overlayalert")),
    (db) => deleteDoc(ref(db, "store/overlayalert")),
  ),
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
      // Until ended only with the one expiry that older screens keep for good.
      ["untilEnded and an expiry in an hour", { untilEnded: true }],
      [
        "untilEnded and an expiry a second later",
        {
          untilEnded: true,
          expireOn: Timestamp.fromMillis(UNTIL_ENDED_EXPIRY.toMillis() + 1000),
        },
      ],
      [
        "untilEnded as text",
        { untilEnded: "true", expireOn: UNTIL_ENDED_EXPIRY },
      ],
      ["untilEnded false", { untilEnded: false }],
    ] as const
  ).map(([name, fields]) =>
    rule(`send an alert with ${name}`, NOBODY, (db, me) =>
      setAlert(db, me, fields),
    ),
  ),
  rule("send an alert without an icon", NOBODY, (db, me) =>
    setDoc(ref(db, "store/overlayalert"), {
      ...without(anAlert(), "icon"),
      ...editStamp(me.uid),
    }),
  ),

  // Cloud commands: the displays'.
  rule("remove its own id from pendingTo", DISPLAYS, (db, me) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(me.uid),
    }),
  ),
  rule("remove another device's id from pendingTo", NOBODY, (db) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(OTHER_DEVICE),
    }),
  ),
  rule("empty pendingTo", NOBODY, (db) =>
    updateDoc(ref(db, "messages/pending"), { pendingTo: [] }),
  ),
  rule("add an id to pendingTo", NOBODY, (db) =>
    updateDoc(ref(db, "messages/done"), { pendingTo: arrayUnion("more") }),
  ),
  rule("remove its own id and change the event", NOBODY, (db, me) =>
    updateDoc(ref(db, "messages/pending"), {
      pendingTo: arrayRemove(me.uid),
      event: "spa:hard_reload",
    }),
  ),
  rule("extend a command's expiry", NOBODY, (db) =>
    updateDoc(ref(db, "messages/expired"), { expiry: fromNow(MINUTE) }),
  ),
  rule("send a command", NOBODY, (db) =>
    addDoc(collection(db, "messages"), {
      event: "spa:reload",
      pendingTo: [OTHER_DEVICE],
      expiry: fromNow(MINUTE),
    }),
  ),
  rule("delete a command with nobody left in pendingTo", DISPLAYS, (db) =>
    deleteDoc(ref(db, "messages/done")),
  ),
  rule("delete an expired command", DISPLAYS, (db) =>
    deleteDoc(ref(db, "messages/expired")),
  ),
  rule("delete a command that expires in two minutes", DISPLAYS, (db) =>
    deleteDoc(ref(db, "messages/expiring")),
  ),
  rule(
    "delete a command that another device has just deleted",
    DISPLAYS,
    (db) => deleteDoc(ref(db, "messages/gone")),
  ),
  rule("delete a command that expires in ten minutes", NOBODY, (db) =>
    deleteDoc(ref(db, "messages/later")),
  ),
  rule("delete a command with devices still pending", NOBODY, (db) =>
    deleteDoc(ref(db, "messages/pending")),
  ),

  // Staff sessions: the server's; a staff user only ends its own.
  rule("get its own session", NOBODY, (db, me) =>
    getDoc(ref(db, `staffSessions/${me.session ?? "none"}`)),
  ),
  rule("list the sessions", NOBODY, (db) =>
    getDocs(collection(db, "staffSessions")),
  ),
  rule("extend its own session", NOBODY, (db, me) =>
    updateDoc(ref(db, `staffSessions/${me.session ?? "none"}`), {
      expiresAt: fromNow(1000 * HOUR),
    }),
  ),
  rule("create a session of its own", NOBODY, (db, me) =>
    setDoc(ref(db, "staffSessions/made-up"), {
      uid: me.uid,
      admin: true,
      keyDigest: "0".repeat(64),
      createdAt: Timestamp.now(),
      expiresAt: fromNow(HOUR),
    }),
  ),
  rule("end its own session", SESSIONS, (db, me) =>
    deleteDoc(ref(db, `staffSessions/${me.session ?? "none"}`)),
  ),
  rule(
    "end its own session after the server has removed it",
    SESSIONS,
    (db, me) => deleteDoc(ref(db, `staffSessions/${me.session ?? "none"}`)),
    (db, me) => deleteDoc(ref(db, `staffSessions/${me.session ?? "none"}`)),
  ),
  rule(
    "end another user's session",
    NOBODY,
    (db) => deleteDoc(ref(db, "staffSessions/someone-else")),
    (db) =>
      setDoc(ref(db, "staffSessions/someone-else"), {
        uid: OTHER_STAFF,
        admin: false,
        keyDigest: "1".repeat(64),
        createdAt: Timestamp.now(),
        expiresAt: fromNow(HOUR),
      }),
  ),
  // Same key on another browser: that session stays.
  rule(
    "end another session of its own uid",
    NOBODY,
    (db) => deleteDoc(ref(db, "staffSessions/same-key-elsewhere")),
    (db, me) =>
      setDoc(ref(db, "staffSessions/same-key-elsewhere"), {
        uid: me.uid,
        admin: false,
        keyDigest: "2".repeat(64),
        createdAt: Timestamp.now(),
        expiresAt: fromNow(HOUR),
      }),
  ),

  // The audit: written by staff, as themselves, at the server's time.
  rule("write an audit entry", EDITORS, (db, me) => addAuditEntry(db, me, {})),
  rule("write an audit entry with the longest texts", EDITORS, (db, me) =>
    addAuditEntry(db, me, {
      action: "delete",
      path: longText(200),
      summary: "ő".repeat(200),
    }),
  ),
  // An undo writes a deleted document back, logged as a restore.
  rule("write an audit entry of a restore", EDITORS, (db, me) =>
    addAuditEntry(db, me, { action: "restore" }),
  ),
  rule("write a change and its audit entry in one batch", EDITORS, (db, me) => {
    const batch = writeBatch(db);
    const change = doc(collection(db, "changes"));
    batch.set(change, { ...aChange(), ...editStamp(me.uid) });
    batch.set(doc(collection(db, "audit")), {
      ...anAuditEntry(me),
      path: change.path,
    });
    return batch.commit();
  }),
  ...(
    [
      ["in another user's name", { by: OTHER_STAFF }],
      ["at the client's time", { at: Timestamp.now() }],
      ["with a made-up label", { label: "Igazgató" }],
      ["with the action edit", { action: "edit" }],
      ["with an empty path", { path: "" }],
      ["with a path of 201 characters", { path: longText(201) }],
      ["with a path that is not text", { path: ["changes", "x"] }],
      ["with a summary of 201 characters", { summary: longText(201) }],
      ["with a summary that is not text", { summary: 5 }],
      ["with another field", { ip: "10.0.0.1" }],
    ] as const
  ).map(([name, fields]) =>
    rule(`write an audit entry ${name}`, NOBODY, (db, me) =>
      addAuditEntry(db, me, fields),
    ),
  ),
  rule("write an audit entry without the label", NOBODY, (db, me) =>
    addDoc(collection(db, "audit"), without(anAuditEntry(me), "label")),
  ),
  rule("edit an audit entry", NOBODY, (db) =>
    updateDoc(ref(db, "audit/seeded"), { summary: "semmi" }),
  ),
  rule("delete an audit entry", NOBODY, (db) =>
    deleteDoc(ref(db, "audit/seeded")),
  ),
  rule("list the audit", ADMINS, (db) => getDocs(collection(db, "audit"))),
  rule("get an audit entry", ADMINS, (db) => getDoc(ref(db, "audit/seeded"))),
];

// What some role may do, and an identity that is not admitted may not: reads,
// content, keys, the display's own writes, commands and the audit.
const MAIN_OPERATIONS = [
  "get store/configuration",
  "listen to store/configuration",
  "get store/auth",
  "save the access keys with the admin keys as loaded",
  "add an admin key",
  "listen to changes",
  "add a change",
  "add a change without the stamp",
  "delete a change",
  "set the switch",
  "listen to informations",
  "add an information",
  "delete an information",
  "listen to store/live",
  "send a live broadcast",
  "end a live broadcast",
  "mark a broadcast without expiry hidden",
  "delete an expired broadcast",
  "listen to store/overlayalert",
  "send an alert",
  "end an alert",
  "delete an expired alert",
  "send an alert until ended",
  "delete an until-ended alert",
  "listen to messages",
  "remove its own id from pendingTo",
  "delete a command with nobody left in pendingTo",
  "write an audit entry",
  "list the audit",
];
const MAIN_CASES = CASES.filter(({ name }) => MAIN_OPERATIONS.includes(name));

const expectedFor = (role: Role | null, { allowedTo }: Case) =>
  role !== null && allowedTo.includes(role) ? "allowed" : "denied";

interface Identity {
  name: string;
  signIn: () => Promise<Client>;
  /** The token's sign-in provider; null when not signed in. */
  provider: string | null;
  /** More of the token's claims it must have, so that a refusal is for this identity. */
  claims?: Record<string, unknown>;
  /** The rights it gets; null: none. */
  role: Role | null;
  /** The whole table; otherwise its main operations. */
  everyCase?: boolean;
  /** Its session document is left out of every test's state. */
  sessionGone?: boolean;
}
const tokenIdentity = (name: string, claims: Record<string, unknown>) =>
  ({
    name,
    signIn: () => customTokenClient(PROJECT, DEVICE_ID, claims),
    provider: "custom",
    claims: { user_id: DEVICE_ID, ...claims },
    role: null,
  }) satisfies Identity;
/** A staff token as the management server gives one, with `options` changing
 * the token or its session; `role` is what it is worth. */
const staffIdentity = (
  name: string,
  role: Role | null,
  options: Parameters<typeof staffClient>[1] = {},
): Identity => ({
  name,
  signIn: () => staffClient(PROJECT, options),
  provider: "custom",
  // A claim given as null is left out of the token.
  claims: Object.fromEntries(
    Object.entries({
      staff: true,
      admin: options.admin ?? false,
      label: options.label,
      ...options.claims,
    }).filter(([, value]) => value !== undefined && value !== null),
  ),
  role,
});

// In sign-in order: the Google sign-in with the debug address comes after the
// debug user's own, which it ends for new sign-ins.
const IDENTITIES: Identity[] = [
  {
    name: "not signed in",
    signIn: async () => newClient(PROJECT),
    provider: null,
    role: null,
    everyCase: true,
  },
  {
    name: "a device",
    signIn: () => deviceClient(PROJECT, DEVICE_ID),
    provider: "custom",
    claims: { user_id: DEVICE_ID, device: true },
    role: "device",
    everyCase: true,
  },
  {
    ...staffIdentity("staff", "staff", { label: STAFF_LABEL }),
    everyCase: true,
  },
  {
    ...staffIdentity("an administrator", "admin", { admin: true }),
    everyCase: true,
  },
  {
    name: "the debug e-mail user",
    signIn: () => emailClient(PROJECT, DEBUG_EMAIL, DEBUG_PASSWORD),
    provider: "password",
    claims: { email: DEBUG_EMAIL },
    role: "debug",
    everyCase: true,
  },
  {
    name: "an anonymous user",
    signIn: () => anonymousClient(PROJECT),
    provider: "anonymous",
    role: null,
  },
  {
    name: "a stranger signed up with e-mail",
    signIn: () =>
      emailClient(PROJECT, `stranger-${RUN}@ervalda.test`, "any-password"),
    provider: "password",
    claims: { email: `stranger-${RUN}@ervalda.test` },
    role: null,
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
    role: null,
  },
  {
    // Even with a session document of its own.
    name: "an e-mail user given the claims of an administrator",
    signIn: async () => {
      const client = await emailClientWithClaims(
        PROJECT,
        `tagged-admin-${RUN}@ervalda.test`,
        "any-password",
        { staff: true, admin: true, session: `email-${RUN}` },
      );
      sessions.push({
        id: `email-${RUN}`,
        uid: client.auth.currentUser!.uid,
        admin: true,
        keyDigest: "3".repeat(64),
        createdAt: new Date(),
        expiresAt: new Date(Date.now() + HOUR),
      });
      return client;
    },
    provider: "password",
    claims: { staff: true, admin: true, session: `email-${RUN}` },
    role: null,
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
  // A removed key: the server's sweep has deleted its session.
  { ...staffIdentity("staff whose session is gone", null), sessionGone: true },
  staffIdentity("staff whose session has expired", null, {
    session: { expiresAt: new Date(Date.now() - MINUTE) },
  }),
  staffIdentity("staff naming another user's session", null, {
    session: { uid: OTHER_STAFF },
  }),
  staffIdentity('a staff token with staff: "true"', null, {
    claims: { staff: "true" },
  }),
  staffIdentity("a custom token with a session but no staff claim", null, {
    admin: true,
    claims: { staff: false },
  }),
  staffIdentity("a staff token without a session claim", null, {
    admin: true,
    claims: { session: null },
  }),
  // Administrator rights need both the token and the session to say so.
  staffIdentity("an admin token with a staff session", "staff", {
    admin: true,
    session: { admin: false },
  }),
  staffIdentity("a staff token with an admin session", "staff", {
    session: { admin: true },
  }),
  staffIdentity('an admin token with admin: "true"', "staff", {
    session: { admin: true },
    claims: { admin: "true" },
  }),
  {
    name: "the debug address signed in with Google",
    signIn: () => googleClient(PROJECT, DEBUG_EMAIL),
    provider: "google.com",
    claims: { email: DEBUG_EMAIL, email_verified: true },
    role: null,
  },
];

/** What an operation knows of the signed-in user. */
function meOf(client: Client): Me {
  const staff = client as Partial<StaffClient>;
  return {
    uid: client.auth.currentUser?.uid ?? "",
    label: staff.label ?? null,
    session: staff.session?.id ?? null,
  };
}

beforeAll(async () => {
  await loadRules(PROJECT, deploymentRules(DEBUG_EMAIL));
  admin = adminClient(PROJECT);
  for (const identity of IDENTITIES) {
    const client = await identity.signIn();
    users[identity.name] = client;
    const session = (client as Partial<StaffClient>).session;
    if (session && !identity.sessionGone) sessions.push(session);
  }
});

afterAll(async () => {
  for (const client of Object.values(users)) await client.close();
  await admin?.close();
});

it("each main operation is allowed to some role", () => {
  expect(MAIN_CASES.map(({ name }) => name).sort()).toEqual(
    [...MAIN_OPERATIONS].sort(),
  );
  for (const { name, allowedTo } of MAIN_CASES)
    expect(allowedTo, name).not.toEqual([]);
});

// Plain describes: vitest shortens names formatted from objects.
for (const identity of IDENTITIES)
  describe(identity.name, () => {
    const client = () => users[identity.name]!;
    const me = () => meOf(client());

    beforeEach(async () => {
      await clearFirestore(PROJECT);
      await seed(admin.db, me().uid);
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
      expect(me().uid).not.toBe("");
    });

    it.each(identity.everyCase ? CASES : MAIN_CASES)(
      "$name",
      async (operation) => {
        if (operation.arrange) await operation.arrange(admin.db, me());
        expect(await outcome(() => operation.run(client().db, me()))).toBe(
          expectedFor(identity.role, operation),
        );
      },
    );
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

describe("a staff user's session", () => {
  const ownSession = (client: StaffClient) =>
    doc(admin.db, `staffSessions/${client.session.id}`);
  const change = (client: StaffClient) => ({
    ...aChange(),
    ...editStamp(client.uid),
  });

  it("stops every right of a token once the server removes it (a removed key)", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT, { admin: true });
    try {
      const changes = collection(staff.db, "changes");
      await addDoc(changes, change(staff));
      await getDoc(doc(staff.db, "store/auth"));
      // The sweep: the key is no longer in store/auth.
      await deleteDoc(ownSession(staff));
      for (const operation of [
        () => addDoc(changes, change(staff)),
        () => listen(changes),
        () => getDoc(doc(staff.db, "store/auth")),
        () => deleteDoc(doc(staff.db, "store/live")),
      ])
        expect(await outcome(operation)).toBe("denied");
      // Signing out still tidies up without an error.
      await deleteDoc(doc(staff.db, `staffSessions/${staff.session.id}`));
    } finally {
      await staff.close();
    }
  });

  it("admits its token until the session expires, then no longer", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT, {
      session: { expiresAt: new Date(Date.now() + 2500) },
    });
    try {
      const changes = collection(staff.db, "changes");
      await addDoc(changes, change(staff));
      await new Promise((resolve) =>
        setTimeout(resolve, staff.session.expiresAt.getTime() - Date.now()),
      );
      expect(await outcome(() => addDoc(changes, change(staff)))).toBe(
        "denied",
      );
    } finally {
      await staff.close();
    }
  });

  it("is ended by the panel's sign-out and cannot be read or written by it", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT);
    try {
      const own = doc(staff.db, `staffSessions/${staff.session.id}`);
      expect(await outcome(() => getDoc(own))).toBe("denied");
      expect(
        await outcome(() => updateDoc(own, { admin: true, uid: staff.uid })),
      ).toBe("denied");
      await deleteDoc(own);
      expect((await getDoc(ownSession(staff))).exists()).toBe(false);
    } finally {
      await staff.close();
    }
  });

  it("cannot be ended by a token that names it but is not its user", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT, {
      session: { uid: OTHER_STAFF },
    });
    try {
      expect(
        await outcome(() =>
          deleteDoc(doc(staff.db, `staffSessions/${staff.session.id}`)),
        ),
      ).toBe("denied");
      expect((await getDoc(ownSession(staff))).exists()).toBe(true);
    } finally {
      await staff.close();
    }
  });
});

describe("a staff write and its audit entry", () => {
  it("store who wrote them and the server's one time of the batch", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT, { label: STAFF_LABEL });
    try {
      const before = Date.now();
      const batch = writeBatch(staff.db);
      const written = doc(collection(staff.db, "informations"));
      const entry = doc(collection(staff.db, "audit"));
      batch.set(written, { ...anInformation(), ...editStamp(staff.uid) });
      batch.set(entry, {
        ...anAuditEntry(meOf(staff)),
        path: written.path,
        summary: "Vízszünet",
      });
      await batch.commit();
      const stored = (await getDoc(doc(admin.db, written.path))).data()!;
      const logged = (await getDoc(doc(admin.db, entry.path))).data()!;
      expect(stored["editedBy"]).toBe(staff.uid);
      expect(logged).toMatchObject({
        by: staff.uid,
        label: STAFF_LABEL,
        action: "create",
        path: written.path,
      });
      expect(logged["at"]).toEqual(stored["editedAt"]);
      const at = (stored["editedAt"] as Timestamp).toMillis();
      expect(at).toBeGreaterThanOrEqual(before - 5000);
      expect(at).toBeLessThanOrEqual(Date.now() + 5000);
    } finally {
      await staff.close();
    }
  });

  it("write nothing when the entry is refused", async () => {
    await clearFirestore(PROJECT);
    await seed(admin.db, "");
    const staff = await staffClient(PROJECT);
    try {
      const batch = writeBatch(staff.db);
      const written = doc(collection(staff.db, "changes"));
      batch.set(written, { ...aChange(), ...editStamp(staff.uid) });
      batch.set(doc(collection(staff.db, "audit")), {
        ...anAuditEntry(meOf(staff)),
        by: OTHER_STAFF,
      });
      expect(await outcome(() => batch.commit())).toBe("denied");
      expect((await getDoc(doc(admin.db, written.path))).exists()).toBe(false);
    } finally {
      await staff.close();
    }
  });
});

// Other rules in force for other projects, against a device, an
// administrator, the local stack's debug user and a stranger.
for (const { rules, project, load, roles } of [
  {
    rules: "the committed firestore.rules, deployed as is",
    project: "demo-ervalda-rules-committed",
    load: (project: string) =>
      loadRules(project, readFileSync(`${REPOSITORY}firestore.rules`, "utf8")),
    roles: {
      "a device": "device",
      "an administrator": "admin",
    } as Record<string, Role>,
  },
  {
    // The stack's rules stay in force for every project not given others.
    rules: "the rules the local stack starts with",
    project: "demo-ervalda-rules-stack",
    load: async () => {},
    roles: {
      "a device": "device",
      "an administrator": "admin",
      "the local stack's debug user": "debug",
    } as Record<string, Role>,
  },
])
  describe(rules, () => {
    const env = import.meta.env;
    const clients: Record<string, Client> = {};
    const projectSessions: StaffSession[] = [];
    let owner: Client;

    beforeAll(async () => {
      await load(project);
      owner = adminClient(project);
      clients["a device"] = await deviceClient(project, DEVICE_ID);
      const administrator = await staffClient(project, { admin: true });
      clients["an administrator"] = administrator;
      projectSessions.push(administrator.session);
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
      "an administrator",
      "the local stack's debug user",
      "a stranger signed up with e-mail",
    ])("%s", (name) => {
      it.each(MAIN_CASES)("$name", async (operation) => {
        const client = clients[name]!;
        const me = meOf(client);
        await clearFirestore(project);
        await seed(owner.db, me.uid, projectSessions);
        if (operation.arrange) await operation.arrange(owner.db, me);
        expect(await outcome(() => operation.run(client.db, me))).toBe(
          expectedFor(roles[name] ?? null, operation),
        );
      });
    });
  });
