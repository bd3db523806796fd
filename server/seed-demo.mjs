// Fills the local Firebase emulators with demo content (the settings document,
// a school morning's changes and notices, the debug user for a plain browser),
// or sends and ends a live broadcast or an overlay alert. Run with --help.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { FirestoreError, firestoreClient } from "./firestore-rest.mjs";
import {
  ACCESS_KEY,
  ACCESS_KEY_LABEL,
  ADMIN_KEY,
  ADMIN_KEY_LABEL,
  API_KEY,
  AUTH_HOST,
  DEBUG_USER,
  FIRESTORE_HOST,
  PROJECT,
} from "./localstack.mjs";

const USAGE = `usage:
  node server/seed-demo.mjs [options]        write the demo content (replaces earlier demo content)
  node server/seed-demo.mjs --live TEXT [--minutes N]
                                             show a live broadcast for N minutes (default 5)
  node server/seed-demo.mjs --alert TEXT [--seconds N] [--icon KEY] [--background #rrggbb] [--color #rrggbb]
                                             show an overlay alert for N seconds (default 30,
                                             icon circle-user, background #242424, colour #FF9F0A)
  node server/seed-demo.mjs --end-live | --end-alert
                                             end them before their time

  With --live, --alert, --end-live or --end-alert only that is done; the content is not rewritten.
  The debug user it creates is the one in ui/.env.localstack (VITE_DEV_USER_EMAIL, base64),
  which the local-stack build signs in with and the local stack's rules admit.
  Icon keys: ICONS.

options:
  --project ID        Firebase project, demo-* only (default ${PROJECT})
  --firestore H:P     Firestore emulator (default ${FIRESTORE_HOST})
  --auth H:P          Auth emulator (default ${AUTH_HOST})
  --access-key KEY    the management panel's access key (default ${ACCESS_KEY})
  --admin-key KEY     its administrator key (default ${ADMIN_KEY})
  --help              this text`;

// The icon keys the display draws (ui/src/lib/alerticons.ts).
const ICONS = [
  "wrench",
  "star",
  "soup",
  "leaf",
  "lock-keyhole",
  "flame",
  "check",
  "circle-user",
  "ban",
  "award",
];

function usageError(message) {
  console.error(`seed-demo: ${message}`);
  console.error(
    "seed-demo: node server/seed-demo.mjs --help lists the options",
  );
  process.exit(2);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      project: { type: "string", default: PROJECT },
      firestore: { type: "string", default: FIRESTORE_HOST },
      auth: { type: "string", default: AUTH_HOST },
      "access-key": { type: "string", default: ACCESS_KEY },
      "admin-key": { type: "string", default: ADMIN_KEY },
      live: { type: "string" },
      minutes: { type: "string" },
      alert: { type: "string" },
      seconds: { type: "string" },
      icon: { type: "string" },
      background: { type: "string" },
      color: { type: "string" },
      "end-live": { type: "boolean" },
      "end-alert": { type: "boolean" },
      help: { type: "boolean" },
    },
  }));
} catch (error) {
  usageError(error.message);
}

if (options.help) {
  console.log(USAGE.replace("ICONS", ICONS.join(", ")));
  process.exit(0);
}

if (!options.project.startsWith("demo-"))
  usageError("only demo-* projects are written (emulators only)");

// --- Checking the message options ------------------------------------------------

function positiveNumber(name, text) {
  const value = /^\s*\d+(\.\d+)?\s*$/.test(text) ? Number(text) : NaN;
  if (!(value > 0) || !Number.isFinite(value))
    usageError(`--${name} must be a positive number, got "${text}"`);
  return value;
}

function colour(name, text) {
  if (!/^#[0-9a-fA-F]{6}$/.test(text))
    usageError(
      `--${name} must be a colour written #rrggbb (e.g. #FF9F0A), got "${text}"`,
    );
  return text;
}

function message(name, text) {
  if (text.trim() === "") usageError(`--${name} needs a message`);
  return text;
}

function expiry(milliseconds, name) {
  const at = new Date(Date.now() + milliseconds);
  if (!(at.getFullYear() <= 9999)) usageError(`--${name} is too large`);
  return at;
}

if (options.live !== undefined && options["end-live"])
  usageError("--live and --end-live contradict each other");
if (options.alert !== undefined && options["end-alert"])
  usageError("--alert and --end-alert contradict each other");
if (options.live === undefined && options.minutes !== undefined)
  usageError("--minutes goes with --live");
for (const name of ["seconds", "icon", "background", "color"]) {
  if (options.alert === undefined && options[name] !== undefined)
    usageError(`--${name} goes with --alert`);
}

let live, alert;
if (options.live !== undefined) {
  const minutes = positiveNumber("minutes", options.minutes ?? "5");
  live = {
    content: message("live", options.live),
    expireOn: expiry(minutes * 60_000, "minutes"),
    minutes,
  };
}
if (options.alert !== undefined) {
  const seconds = positiveNumber("seconds", options.seconds ?? "30");
  const icon = options.icon ?? "circle-user";
  if (!ICONS.includes(icon))
    usageError(`unknown icon "${icon}"; the icon keys are ${ICONS.join(", ")}`);
  alert = {
    content: message("alert", options.alert),
    expireOn: expiry(seconds * 1000, "seconds"),
    backgroundColor: colour("background", options.background ?? "#242424"),
    color: colour("color", options.color ?? "#FF9F0A"),
    icon,
    seconds,
  };
}
const messageMode =
  live || alert || options["end-live"] || options["end-alert"];

// --- Firestore over REST ------------------------------------------------------------

// "owner" is the emulator's administrator: rules do not apply to it.
const firestore = firestoreClient({
  origin: `http://${options.firestore}`,
  project: options.project,
  token: "owner",
});

/** Writes the whole document: fields not given are removed. */
const put = (path, data) => firestore.write(path, data);

/** Deletes the document; false when there was none. */
const remove = (path) => firestore.remove(path);

/** The ids of the documents in a collection. */
const listIds = async (collection) =>
  (await firestore.list(collection)).map((document) => document.id);

const clock = (date) =>
  [date.getHours(), date.getMinutes(), date.getSeconds()]
    .map((n) => String(n).padStart(2, "0"))
    .join(":");

// --- Live broadcast and overlay alert -------------------------------------------------

async function sendMessages() {
  if (live) {
    await put("store/live", { content: live.content, expireOn: live.expireOn });
    console.log(
      `seed-demo: live broadcast on until ${clock(live.expireOn)} (${live.minutes} min): "${live.content}"`,
    );
  }
  if (alert) {
    const { content, expireOn, backgroundColor, color, icon } = alert;
    await put("store/overlayalert", {
      content,
      expireOn,
      backgroundColor,
      color,
      icon,
    });
    const look = `icon ${icon}, ${color} on ${backgroundColor}`;
    console.log(
      `seed-demo: overlay alert on until ${clock(expireOn)} (${alert.seconds} s, ${look}): "${content}"`,
    );
  }
  if (options["end-live"]) {
    if (await remove("store/live"))
      console.log("seed-demo: live broadcast ended (store/live deleted)");
    else
      console.log(
        "seed-demo: there was no live broadcast (store/live does not exist)",
      );
  }
  if (options["end-alert"]) {
    if (await remove("store/overlayalert"))
      console.log(
        "seed-demo: overlay alert ended (store/overlayalert deleted)",
      );
    else
      console.log(
        "seed-demo: there was no overlay alert (store/overlayalert does not exist)",
      );
  }
}

// --- Demo content ---------------------------------------------------------------------

/** Today, or `daysBefore` days earlier, at a local time of day. */
const at = (hours, minutes, daysBefore = 0) => {
  const date = new Date();
  date.setDate(date.getDate() - daysBefore);
  date.setHours(hours, minutes, 0, 0);
  return date;
};

/** The first weekday after today (local), as a Date at midnight. */
const nextSchoolDate = () => {
  const date = new Date();
  date.setHours(0, 0, 0, 0);
  do date.setDate(date.getDate() + 1);
  while (date.getDay() === 0 || date.getDay() === 6);
  return date;
};
/** A local date as a change's day: "YYYY-MM-DD". */
const dayOf = (date) =>
  [date.getFullYear(), date.getMonth() + 1, date.getDate()]
    .map((n, i) => String(n).padStart(i === 0 ? 4 : 2, "0"))
    .join("-");
/** The next school day at a local time of day. */
const nextSchoolDayAt = (hours, minutes) => {
  const date = nextSchoolDate();
  date.setHours(hours, minutes, 0, 0);
  return date;
};

// A morning's changes as the management panel writes them: all seven fields, entered
// before 8:00 today; and its notices (server/demo-content.json, which the front end's
// browser tests write too). The ids are ours: a second run rewrites them.
const DEMO = JSON.parse(
  readFileSync(new URL("./demo-content.json", import.meta.url), "utf8"),
);
const CHANGES = DEMO.changes.map((change, index) => ({
  ...change,
  timestamp: at(7, 10 + 3 * index),
}));
const TODAYS_INFORMATIONS = DEMO.informations.map(({ written, ...notice }) => ({
  ...notice,
  timestamp: at(written.hours, written.minutes, written.daysBefore),
}));

// Entered today for the next school day: the display shows them on that day
// only, and the panel lists them under that day and as upcoming.
const NEXT_DAY_CHANGES = [
  {
    id: "demo-change-11",
    lesson: 2,
    subject: "Földrajz",
    from: "Szűcs Tamás",
    to: "Kiss Bence",
    room: "108",
    description: "A dolgozat helyett ismétlés lesz.",
    timestamp: at(7, 45),
    day: dayOf(nextSchoolDate()),
  },
];
const INFORMATIONS = [
  ...TODAYS_INFORMATIONS,
  {
    id: "demo-info-5",
    title: "Pályaorientációs nap",
    description:
      "Az első két óra helyett előadások lesznek a díszteremben.<br>Mindenki hozzon jegyzetfüzetet!",
    priority: 1,
    timestamp: at(7, 50),
    showFrom: nextSchoolDayAt(7, 0),
    showUntil: nextSchoolDayAt(16, 0),
  },
];

/** Writes a collection's demo documents and deletes earlier demo-* documents not among them. */
async function seedCollection(collection, entries) {
  for (const { id, ...data } of entries) await put(`${collection}/${id}`, data);
  const keep = new Set(entries.map((entry) => entry.id));
  const stale = (await listIds(collection)).filter(
    (id) => id.startsWith("demo-") && !keep.has(id),
  );
  for (const id of stale) await remove(`${collection}/${id}`);
  return stale;
}

async function seed() {
  const { email, password } = DEBUG_USER;
  await put("store/configuration", {
    killSwitch: { activated: false, showAnnouncement: true },
    enabledFeatures: { updatesInClient: true, cloudCommands: true },
    allowedVersions: [{ version: "3.0.1", warn: false }],
  });
  console.log("seed-demo: store/configuration written");

  // Demo keys of the management panel (F2) and the names staff sign in under: local stack only.
  const accessKey = options["access-key"];
  const adminKey = options["admin-key"];
  await put("store/auth", {
    tokens: [accessKey],
    adminTokens: [adminKey],
    labels: { [accessKey]: ACCESS_KEY_LABEL, [adminKey]: ADMIN_KEY_LABEL },
  });
  console.log(
    `seed-demo: management keys written (access key "${accessKey}" as ${ACCESS_KEY_LABEL}, admin key "${adminKey}" as ${ADMIN_KEY_LABEL})`,
  );

  const staleChanges = await seedCollection("changes", [
    ...CHANGES,
    ...NEXT_DAY_CHANGES,
  ]);
  const deleted = (stale, what) =>
    stale.length ? `; ${stale.length} earlier demo ${what} deleted` : "";
  console.log(
    `seed-demo: ${CHANGES.length} changes written for today (lessons 0-8), ${NEXT_DAY_CHANGES.length} for ${NEXT_DAY_CHANGES[0].day}${deleted(staleChanges, "changes")}`,
  );
  const staleInformations = await seedCollection("informations", INFORMATIONS);
  const windowed = INFORMATIONS.filter((notice) => notice.showFrom);
  console.log(
    `seed-demo: ${INFORMATIONS.length} notices written, ${windowed.length} shown from ${windowed.map((notice) => notice.showFrom.toLocaleString("hu-HU")).join(", ")}${deleted(staleInformations, "notices")}`,
  );

  // The debug user for a plain browser (the desktop host signs in as its device instead).
  let signUp;
  try {
    signUp = await fetch(
      `http://${options.auth}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=${encodeURIComponent(API_KEY)}`,
      {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, password, returnSecureToken: true }),
        signal: AbortSignal.timeout(10_000),
      },
    );
  } catch (error) {
    const reason = error.cause?.code ?? error.cause?.message ?? error.message;
    throw new FirestoreError(
      `creating the debug user: no answer from ${options.auth} (${reason})`,
      { unreachable: true },
    );
  }
  const exists = !signUp.ok && (await signUp.text()).includes("EMAIL_EXISTS");
  if (!signUp.ok && !exists)
    throw new Error(`creating the debug user: ${signUp.status}`);
  console.log(
    `seed-demo: debug user ${email} ${exists ? "already exists" : "created"} (project ${options.project})`,
  );
}

try {
  await (messageMode ? sendMessages() : seed());
} catch (error) {
  const hint = error.unreachable
    ? "; is the local stack running (scripts/firebase-stack start)?"
    : "";
  console.error(`seed-demo: ${error.message}${hint}`);
  process.exit(1);
}
