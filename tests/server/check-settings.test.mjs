// `node server/management-server.mjs --check` as an operator runs it: real
// files, the real command, its exit code and output.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash, generateKeyPairSync } from "node:crypto";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const server = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../../server/management-server.mjs",
);
const SERVER_KEY = "Kx7Qm2Vn9Rt4Wb6Yc8Zd1Fg3Hj5Lp0Ss";
const PACKAGE_KEY = "pk:7#x!Q2 v$9%Rt&4*Wb(6)Yc-8_Zd+";
const DEVICE = "c".repeat(64);
const STAFF_SECRET = "Sx9#staff-uid-secret-of-the-school-2026";
// Staff sign-in on, reading Firestore with the service account.
const STAFF = {
  MGMT_FIREBASE_PROJECT: "ervalda-school",
  MGMT_STAFF_SECRET: STAFF_SECRET,
};
let work, good, privateKey;

// A ZIP of `files` (name to text) at `name` in the work folder.
function zipOf(name, files) {
  const stage = mkdtempSync(path.join(work, "stage-"));
  for (const [file, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(stage, file)), { recursive: true });
    writeFileSync(path.join(stage, file), text);
  }
  const zip = path.join(work, name);
  execFileSync("zip", ["-q", "-r", zip, "."], { cwd: stage });
  return zip;
}

function writeJson(name, value) {
  const file = path.join(work, name);
  writeFileSync(
    file,
    typeof value === "string" ? value : JSON.stringify(value),
  );
  return file;
}

// Runs the check with the good settings changed by `changes` (undefined removes one).
function check(changes = {}) {
  const env = { PATH: process.env.PATH, ...good, ...changes };
  for (const [name, value] of Object.entries(env))
    if (value === undefined) delete env[name];
  const result = spawnSync(process.execPath, [server, "--check"], {
    env,
    encoding: "utf8",
    timeout: 20_000,
  });
  return {
    code: result.status,
    stdout: result.stdout,
    stderr: result.stderr,
    problems: result.stderr
      .split("\n")
      .filter((l) => l && !l.includes("--check: note:")),
  };
}

function assertNoSecrets(result) {
  const output = result.stdout + result.stderr;
  const keyBody = privateKey.split("\n")[1].slice(0, 24);
  for (const secret of [
    SERVER_KEY,
    PACKAGE_KEY,
    STAFF_SECRET,
    "PRIVATE KEY",
    keyBody,
  ])
    assert.ok(!output.includes(secret), `printed ${secret}:\n${output}`);
}

before(() => {
  work = mkdtempSync(path.join(tmpdir(), "mgmt-check-"));
  ({ privateKey } = generateKeyPairSync("rsa", {
    modulusLength: 2048,
    privateKeyEncoding: { type: "pkcs8", format: "pem" },
    publicKeyEncoding: { type: "spki", format: "pem" },
  }));
  good = {
    MGMT_PORT: "18791",
    MGMT_SERVER_KEY: SERVER_KEY,
    MGMT_PACKAGE_KEY: PACKAGE_KEY,
    MGMT_PUBLIC_URL: "https://mgmt.ervalda.test",
    MGMT_PACKAGE_FILE: zipOf("interface.zip", {
      "manifest.json": JSON.stringify({
        version: "3.1.0",
        min_protocol: { crab: 2 },
      }),
      "spa/index.html": "<p>hi</p>",
    }),
    MGMT_PANEL_PACKAGE_FILE: zipOf("panel.zip", {
      "manifest.json": JSON.stringify({
        version: "3.1.0",
        min_protocol: { crab: 2 },
        page: "panel",
      }),
      "spa/index.html": "<p>panel</p>",
    }),
    MGMT_ADMITTED_DEVICES: `${DEVICE}, ${"d".repeat(64)},`,
    MGMT_SERVICE_ACCOUNT_FILE: writeJson("service-account.json", {
      client_email: "display@ervalda-test.iam.gserviceaccount.com",
      private_key: privateKey,
    }),
    MGMT_CLIENT_RELEASES_DIR: work,
    MGMT_ALLOWED_ORIGINS: "http://localhost:9768,https://panel.ervalda.test",
  };
});

after(() => rmSync(work, { recursive: true, force: true }));

test("good settings: exit 0 with a short summary and no secret", () => {
  const result = check();
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stderr, "");
  const digest = createHash("sha256")
    .update(readFileSync(good.MGMT_PACKAGE_FILE))
    .digest("hex");
  assert.deepEqual(result.stdout.trim().split("\n"), [
    "management-server --check: settings OK",
    "  listens on 127.0.0.1:18791; devices reach it as https://mgmt.ervalda.test",
    `  publishes interface.zip version 3.1.0 for protocol 2, sha256 ${digest}`,
    "  serves the staff panel panel.zip version 3.1.0 at /panel/",
    "  admits 2 device(s)",
    "  signs custom tokens as display@ervalda-test.iam.gserviceaccount.com",
    `  client builds from ${work}`,
  ]);
  assertNoSecrets(result);
});

test("each fault: exit 1 with one line naming it, no secret", async (t) => {
  const cases = [
    {
      name: "missing package file",
      changes: () => ({
        MGMT_PACKAGE_FILE: path.join(work, "absent.zip"),
      }),
      line: /^management-server --check: MGMT_PACKAGE_FILE: cannot read ".*absent\.zip" \(ENOENT\)$/,
    },
    {
      name: "package without a manifest",
      changes: () => ({
        MGMT_PACKAGE_FILE: zipOf("bare.zip", { "spa/index.html": "x" }),
      }),
      line: /MGMT_PACKAGE_FILE: ".*bare\.zip" is not a ZIP with a manifest\.json that parses$/,
    },
    {
      name: "package that is no ZIP",
      changes: () => ({ MGMT_PACKAGE_FILE: writeJson("fake.zip", "PK?") }),
      line: /MGMT_PACKAGE_FILE: ".*fake\.zip" is not a ZIP/,
    },
    {
      name: "manifest without a protocol",
      changes: () => ({
        MGMT_PACKAGE_FILE: zipOf("noproto.zip", {
          "manifest.json": JSON.stringify({ version: "3.1.0" }),
        }),
      }),
      line: /MGMT_PACKAGE_FILE: the manifest of ".*noproto\.zip" has no integer min_protocol\.crab$/,
    },
    {
      name: "the screens' package served to browsers at /panel/",
      changes: () => ({ MGMT_PANEL_PACKAGE_FILE: good.MGMT_PACKAGE_FILE }),
      line: /MGMT_PANEL_PACKAGE_FILE: ".*interface\.zip" is not the staff panel's package \(scripts\/package-ui --panel\); a screens' package holds device secrets and is never served to browsers$/,
    },
    {
      name: "the panel's package published to screens",
      changes: () => ({ MGMT_PACKAGE_FILE: good.MGMT_PANEL_PACKAGE_FILE }),
      line: /MGMT_PACKAGE_FILE: ".*panel\.zip" is the staff panel's package for browsers; screens need the screens' package \(scripts\/package-ui without --panel\)$/,
    },
    {
      name: "version that is no semantic version",
      changes: () => ({ MGMT_PACKAGE_VERSION: "latest" }),
      line: /MGMT_PACKAGE_VERSION "latest" is not a semantic version$/,
    },
    {
      name: "version with a leading zero in its pre-release",
      changes: () => ({ MGMT_PACKAGE_VERSION: "1.0.0-01" }),
      line: /MGMT_PACKAGE_VERSION "1\.0\.0-01" is not a semantic version$/,
    },
    {
      name: "version with an empty pre-release identifier",
      changes: () => ({ MGMT_PACKAGE_VERSION: "1.0.0-rc..1" }),
      line: /MGMT_PACKAGE_VERSION "1\.0\.0-rc\.\.1" is not a semantic version$/,
    },
    {
      name: "malformed device list",
      changes: () => ({
        MGMT_ADMITTED_DEVICES: `${DEVICE},${"C".repeat(64)}`,
      }),
      line: /MGMT_ADMITTED_DEVICES: entry 2 "C{64}" is neither "\*" nor a device id of 64 lower-case hex digits$/,
    },
    {
      name: "missing server key",
      changes: () => ({ MGMT_SERVER_KEY: undefined }),
      line: /^management-server --check: MGMT_SERVER_KEY: not set$/,
    },
    {
      name: "server key of the wrong form",
      changes: () => ({ MGMT_SERVER_KEY: `${SERVER_KEY.slice(0, 31)}-` }),
      line: /MGMT_SERVER_KEY: must be 32 letters and digits$/,
      secret: SERVER_KEY.slice(0, 31),
    },
    {
      name: "missing package key",
      changes: () => ({ MGMT_PACKAGE_KEY: "" }),
      line: /MGMT_PACKAGE_KEY: not set$/,
    },
    {
      name: "package key too short",
      changes: () => ({ MGMT_PACKAGE_KEY: PACKAGE_KEY.slice(1) }),
      line: /MGMT_PACKAGE_KEY: must be 32 printable ASCII characters$/,
      secret: PACKAGE_KEY.slice(1),
    },
    {
      name: "service account that does not parse",
      changes: () => ({
        MGMT_SERVICE_ACCOUNT_FILE: writeJson(
          "broken-account.json",
          `{"private_key": "${privateKey.slice(0, 120)}`,
        ),
      }),
      line: /MGMT_SERVICE_ACCOUNT_FILE: ".*broken-account\.json" is not valid JSON$/,
    },
    {
      name: "service account without a key",
      changes: () => ({
        MGMT_SERVICE_ACCOUNT_FILE: writeJson("keyless.json", {
          client_email: "a@b.test",
          private_key: "not a key",
        }),
      }),
      line: /MGMT_SERVICE_ACCOUNT_FILE: ".*keyless\.json" has no RSA private_key in PEM form$/,
      secret: "not a key",
    },
    {
      name: "missing service account file",
      changes: () => ({
        MGMT_SERVICE_ACCOUNT_FILE: path.join(work, "absent.json"),
      }),
      line: /MGMT_SERVICE_ACCOUNT_FILE: cannot read ".*absent\.json" \(ENOENT\)$/,
    },
    {
      name: "missing client release document",
      changes: () => ({
        MGMT_CLIENT_RELEASE_FILE: path.join(work, "absent-release.json"),
      }),
      line: /MGMT_CLIENT_RELEASE_FILE: cannot read ".*absent-release\.json" \(ENOENT\)$/,
    },
    {
      name: "missing client releases folder",
      changes: () => ({
        MGMT_CLIENT_RELEASES_DIR: path.join(work, "absent-dir"),
      }),
      line: /MGMT_CLIENT_RELEASES_DIR: cannot read ".*absent-dir" \(ENOENT\)$/,
    },
    {
      name: "no unzip program to read the package with",
      // Only the screens' package, so that one line names the fault.
      changes: () => ({
        PATH: path.join(work, "no-programs-here"),
        MGMT_PANEL_PACKAGE_FILE: "",
      }),
      line: /MGMT_PACKAGE_FILE: cannot read ".*interface\.zip": the unzip program is not installed \(apt-get install unzip\)$/,
    },
    {
      name: "port out of range",
      changes: () => ({ MGMT_PORT: "70000" }),
      line: /MGMT_PORT: "70000" is not a port number \(1 to 65535\)$/,
    },
    {
      name: "public URL of another scheme",
      changes: () => ({ MGMT_PUBLIC_URL: "ftp://mgmt.ervalda.test" }),
      line: /MGMT_PUBLIC_URL: "ftp:\/\/mgmt\.ervalda\.test" is not an http\(s\) URL$/,
    },
    {
      name: "staff sign-in without its secret",
      changes: () => ({ ...STAFF, MGMT_STAFF_SECRET: undefined }),
      line: /^management-server --check: MGMT_STAFF_SECRET: not set \(staff sign-in is on: MGMT_FIREBASE_PROJECT is set\)$/,
    },
    {
      name: "staff secret too short",
      changes: () => ({
        ...STAFF,
        MGMT_STAFF_SECRET: STAFF_SECRET.slice(0, 31),
      }),
      line: /MGMT_STAFF_SECRET: must be at least 32 characters$/,
      secret: STAFF_SECRET.slice(0, 31),
    },
    {
      name: "project id of the wrong form",
      changes: () => ({ ...STAFF, MGMT_FIREBASE_PROJECT: "Ervalda_School" }),
      line: /MGMT_FIREBASE_PROJECT: "Ervalda_School" is not a Firebase project id$/,
    },
    {
      name: "staff sign-in with no way to read Firestore",
      changes: () => ({ ...STAFF, MGMT_SERVICE_ACCOUNT_FILE: undefined }),
      line: /MGMT_FIREBASE_PROJECT: staff sign-in reads Firestore with MGMT_SERVICE_ACCOUNT_FILE \(or, in a local stack, MGMT_FIRESTORE_EMULATOR_HOST\); neither is set$/,
    },
    {
      name: "emulator address without a port",
      changes: () => ({ ...STAFF, MGMT_FIRESTORE_EMULATOR_HOST: "127.0.0.1" }),
      line: /MGMT_FIRESTORE_EMULATOR_HOST: "127\.0\.0\.1" is not host:port$/,
    },
    {
      name: "a session of no time",
      changes: () => ({ ...STAFF, MGMT_STAFF_SESSION_HOURS: "0" }),
      line: /MGMT_STAFF_SESSION_HOURS: "0" is not a number of hours above 0 and at most 168$/,
    },
    {
      name: "a session longer than a week",
      changes: () => ({ ...STAFF, MGMT_STAFF_SESSION_HOURS: "169" }),
      line: /MGMT_STAFF_SESSION_HOURS: "169" is not a number/,
    },
    {
      name: "a sweep too rare to stop a removed key within a minute",
      changes: () => ({ ...STAFF, MGMT_STAFF_SWEEP_SECONDS: "61" }),
      line: /MGMT_STAFF_SWEEP_SECONDS: "61" is not a whole number from 1 to 60 \(a removed key must stop working within a minute\)$/,
    },
    {
      name: "a sweep of a fraction of a second",
      changes: () => ({ MGMT_STAFF_SWEEP_SECONDS: "0.5" }),
      line: /MGMT_STAFF_SWEEP_SECONDS: "0\.5" is not a whole number/,
    },
    {
      name: "a proxy named by host name",
      changes: () => ({ ...STAFF, MGMT_TRUSTED_PROXY: "127.0.0.1,localhost" }),
      line: /MGMT_TRUSTED_PROXY: entry 2 "localhost" is not an IP address$/,
    },
    {
      name: "a service account that would send its assertion in the clear",
      changes: () => ({
        ...STAFF,
        MGMT_SERVICE_ACCOUNT_FILE: writeJson("plain-token-uri.json", {
          client_email: "display@ervalda-test.iam.gserviceaccount.com",
          private_key: privateKey,
          token_uri: "http://oauth2.example/token",
        }),
      }),
      line: /MGMT_SERVICE_ACCOUNT_FILE: ".*plain-token-uri\.json": its token_uri "http:\/\/oauth2\.example\/token" is not an https URL$/,
    },
    {
      name: "origin with a path",
      changes: () => ({ MGMT_ALLOWED_ORIGINS: "http://localhost:9768/app" }),
      line: /MGMT_ALLOWED_ORIGINS: "http:\/\/localhost:9768\/app" is not an origin/,
    },
  ];
  for (const c of cases)
    await t.test(c.name, () => {
      const result = check(c.changes());
      assert.equal(result.code, 1, result.stdout + result.stderr);
      assert.equal(result.stdout, "");
      assert.equal(result.problems.length, 1, result.stderr);
      assert.match(result.problems[0], c.line);
      assertNoSecrets(result);
      if (c.secret) assert.ok(!result.stderr.includes(c.secret));
    });
});

test("several faults: one line each; a misspelt setting is pointed out", () => {
  const result = check({
    MGMT_SERVER_KEY: undefined,
    MGMT_SERVR_KEY: SERVER_KEY,
    MGMT_ADMITTED_DEVICES: "nope",
  });
  assert.equal(result.code, 1);
  assert.deepEqual(result.stderr.trim().split("\n"), [
    "management-server --check: MGMT_SERVER_KEY: not set",
    'management-server --check: MGMT_ADMITTED_DEVICES: entry 1 "nope" is neither "*" nor a device id of 64 lower-case hex digits',
    "management-server --check: note: MGMT_SERVR_KEY is not a setting of this server (a typo?)",
  ]);
  assertNoSecrets(result);
});

// A releases folder laid out as scripts/publish-client does, with `releases` as
// { "<platform>/<version>": { file: text } }.
function releasesFolder(name, releases) {
  const dir = path.join(work, name);
  for (const [release, files] of Object.entries(releases)) {
    const folder = path.join(dir, "desktop", ...release.split("/"));
    mkdirSync(folder, { recursive: true });
    for (const [file, text] of Object.entries(files))
      writeFileSync(path.join(folder, file), text);
  }
  return dir;
}
const signed = (version, platform = "linux-x86_64") =>
  `untrusted comment: x\nRUQ\ntrusted comment: talvane ${version} ${platform} talvane\nAAA\n`;

test("a releases folder the update check would fail on is refused, saying why", async (t) => {
  const good21 = { talvane: "build", "talvane.minisig": signed("2.1.0") };
  const cases = [
    {
      name: "two builds in one release",
      releases: {
        "linux-x86_64/2.1.0": { ...good21, "talvane-old": "other build" },
      },
      line: /release .*2\.1\.0 holds 2 builds, not one$/,
    },
    {
      name: "a build without its signature",
      releases: { "linux-x86_64/2.1.0": { talvane: "build" } },
      line: /release .*2\.1\.0 has no talvane\.minisig$/,
    },
    {
      name: "two folders of one version",
      releases: {
        "linux-x86_64/2.1.0": good21,
        "linux-x86_64/2.1.0+rebuilt": {
          talvane: "build",
          "talvane.minisig": signed("2.1.0+rebuilt"),
        },
      },
      line: /releases 2\.1\.0\+rebuilt and 2\.1\.0 in .* are one version|releases 2\.1\.0 and 2\.1\.0\+rebuilt in .* are one version/,
    },
    {
      name: "a signature made for another version",
      releases: {
        "linux-x86_64/9.0.0": {
          talvane: "build",
          "talvane.minisig": signed("2.0.0"),
        },
      },
      line: /release .*9\.0\.0: the signature's trusted comment is not "talvane 9\.0\.0 linux-x86_64 talvane"/,
    },
    {
      name: "a signature made for another platform",
      releases: {
        "linux-aarch64/2.1.0": good21,
      },
      line: /release .*2\.1\.0: the signature's trusted comment is not "talvane 2\.1\.0 linux-aarch64 talvane"/,
    },
  ];
  for (const [i, c] of cases.entries())
    await t.test(c.name, () => {
      const dir = releasesFolder(`releases-${i}`, c.releases);
      const result = check({ MGMT_CLIENT_RELEASES_DIR: dir });
      assert.equal(result.code, 1, result.stdout + result.stderr);
      assert.equal(result.problems.length, 1, result.stderr);
      assert.match(
        result.problems[0],
        new RegExp(`MGMT_CLIENT_RELEASES_DIR: (?:${c.line.source})`),
      );
    });

  // Hidden staging folders and foreign names are not releases.
  const fine = releasesFolder("releases-fine", {
    "linux-x86_64/2.1.0": good21,
    "linux-x86_64/notes": { "readme.txt": "x" },
    "linux-x86_64/.publish-abc123": { talvane: "half a build" },
  });
  assert.equal(check({ MGMT_CLIENT_RELEASES_DIR: fine }).code, 0);
});

test("staff sign-in: a summary line when it is on, a note when its settings are set without it", () => {
  const on = check({ ...STAFF, MGMT_TRUSTED_PROXY: "127.0.0.1" });
  assert.equal(on.code, 0, on.stderr);
  const lines = on.stdout.trim().split("\n");
  assert.deepEqual(lines.slice(-2), [
    "  staff sign-in on for project ervalda-school: keys from Firestore with the service account, sessions of 12 h, swept every 20 s",
    "  counts wrong keys per X-Real-IP behind 127.0.0.1",
  ]);
  assertNoSecrets(on);

  const local = check({
    ...STAFF,
    MGMT_SERVICE_ACCOUNT_FILE: undefined,
    MGMT_FIRESTORE_EMULATOR_HOST: "127.0.0.1:8080",
    MGMT_STAFF_SESSION_HOURS: "1.5",
    MGMT_STAFF_SWEEP_SECONDS: "5",
  });
  assert.equal(local.code, 0, local.stderr);
  assert.ok(
    local.stdout.includes(
      "  staff sign-in on for project ervalda-school: keys from the Firestore emulator at 127.0.0.1:8080, sessions of 1.5 h, swept every 5 s\n",
    ),
    local.stdout,
  );

  const off = check({ MGMT_STAFF_SECRET: STAFF_SECRET });
  assert.equal(off.code, 0, off.stderr);
  assert.ok(!off.stdout.includes("staff sign-in on"), off.stdout);
  assert.ok(
    off.stdout.includes(
      "  MGMT_STAFF_SECRET is set, but staff sign-in is off (MGMT_FIREBASE_PROJECT is not set)\n",
    ),
    off.stdout,
  );
  assertNoSecrets(off);
});
