// Fills the local Firebase emulators with demo content: the settings document,
// a few changes and notices, and the debug user for a plain browser.
//
//   node server/seed-demo.mjs [--project demo-ervalda] [--firestore 127.0.0.1:8080] [--auth 127.0.0.1:9099]
//        [--email display@ervalda.test --password local-stack-only]
import { parseArgs } from "node:util";

const { values: options } = parseArgs({
  options: {
    project: { type: "string", default: "demo-ervalda" },
    firestore: { type: "string", default: "127.0.0.1:8080" },
    auth: { type: "string", default: "127.0.0.1:9099" },
    email: { type: "string", default: "display@ervalda.test" },
    password: { type: "string", default: "local-stack-only" },
  },
});

if (!options.project.startsWith("demo-")) {
  console.error("seed-demo: only demo-* projects are seeded (emulators only)");
  process.exit(2);
}

// A plain value as a Firestore REST value.
function toValue(value) {
  if (value === null) return { nullValue: null };
  if (value instanceof Date) return { timestampValue: value.toISOString() };
  if (Array.isArray(value)) return { arrayValue: { values: value.map(toValue) } };
  switch (typeof value) {
    case "boolean":
      return { booleanValue: value };
    case "number":
      return Number.isInteger(value) ? { integerValue: String(value) } : { doubleValue: value };
    case "string":
      return { stringValue: value };
    default:
      return { mapValue: { fields: toFields(value) } };
  }
}
const toFields = (object) => Object.fromEntries(Object.entries(object).map(([k, v]) => [k, toValue(v)]));

const documents = `http://${options.firestore}/v1/projects/${options.project}/databases/(default)/documents`;

async function put(path, data) {
  // "Bearer owner" is the emulator's administrator: rules do not apply to it.
  const response = await fetch(`${documents}/${path}`, {
    method: "PATCH",
    headers: { Authorization: "Bearer owner", "Content-Type": "application/json" },
    body: JSON.stringify({ fields: toFields(data) }),
  });
  if (!response.ok) throw new Error(`writing ${path}: ${response.status} ${await response.text()}`);
}

const today = (hours, minutes) => {
  const at = new Date();
  at.setHours(hours, minutes, 0, 0);
  return at;
};

await put("store/configuration", {
  killSwitch: { activated: false, showAnnouncement: true },
  enabledFeatures: { updatesInClient: true, cloudCommands: true },
  allowedVersions: [{ version: "3.0.1", warn: false }],
});
const changes = [
  { lesson: 2, subject: "Matematika", from: "Kovács Anna", to: "Szabó Péter", room: "204", description: "" },
  { lesson: 4, subject: "Történelem", from: "Nagy László", to: "elmarad", room: "112", description: "" },
  { lesson: 6, subject: "Fizika", from: "Tóth Eszter", to: "Labor 2", room: "301", description: "Teremcsere" },
];
for (const [index, change] of changes.entries()) await put(`changes/demo-${index + 1}`, { ...change, timestamp: today(7, 30 + index) });
const informations = [
  { title: "Papírgyűjtés", description: "Pénteken 7:30-tól az udvaron.", priority: 0 },
  { title: "Tanári értekezlet", description: "Ma 14:00-kor a könyvtárban.", priority: 1 },
];
for (const [index, info] of informations.entries()) await put(`informations/demo-${index + 1}`, { ...info, timestamp: today(7, index) });

// The debug user for a plain browser (the desktop host signs in as its device instead).
const signUp = await fetch(`http://${options.auth}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=demo-key`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: JSON.stringify({ email: options.email, password: options.password, returnSecureToken: true }),
});
if (!signUp.ok && !(await signUp.text()).includes("EMAIL_EXISTS")) throw new Error(`creating the debug user: ${signUp.status}`);

console.log(`seed-demo: ${options.project} has its settings, ${changes.length} changes, ${informations.length} notices and the debug user ${options.email}`);
