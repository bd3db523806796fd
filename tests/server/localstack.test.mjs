// The local stack's settings in one place (server/localstack.mjs): read from
// ui/.env.localstack as Vite reads it, consistent with themselves, and handed
// to shell scripts whole whatever a value holds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import * as localStack from "../../server/localstack.mjs";
import { staffSettingProblems } from "../../server/staff-sign-in.mjs";

const MODULE = fileURLToPath(
  new URL("../../server/localstack.mjs", import.meta.url),
);

test("reads NAME=VALUE lines as Vite does", () => {
  assert.deepEqual(
    localStack.parseEnvFile(
      [
        "# a comment",
        "",
        "A=1",
        "B = spaced  ",
        "A=2",
        "C='single quoted'",
        'D="double quoted"',
        "E=",
        'F={"json":"a=b"}',
        "not a line",
      ].join("\n"),
    ),
    {
      A: "2",
      B: "spaced",
      C: "single quoted",
      D: "double quoted",
      E: "",
      F: '{"json":"a=b"}',
    },
  );
});

test("the settings agree with each other and with the page's", () => {
  const page = localStack.parseEnvFile(
    readFileSync(localStack.ENV_FILE, "utf8"),
  );
  const prod = JSON.parse(page.VITE_FIREBASE_PROD_CONFIG);
  const dev = JSON.parse(page.VITE_FIREBASE_DEV_CONFIG);
  // The page uses one inside the host, the other in a browser: both the demo project.
  assert.equal(prod.projectId, localStack.PROJECT);
  assert.equal(dev.projectId, localStack.PROJECT);
  assert.match(localStack.PROJECT, /^demo-/);
  assert.equal(
    page.VITE_CAPTIVE_PORTAL_URL,
    `${localStack.MANAGEMENT_URL}/generate_204`,
  );
  for (const host of [
    localStack.FIRESTORE_HOST,
    localStack.AUTH_HOST,
    new URL(localStack.MANAGEMENT_URL).host,
  ])
    assert.match(host, /^127\.0\.0\.1:\d+$/);
  assert.equal(
    new Set([
      localStack.FIRESTORE_PORT,
      localStack.AUTH_PORT,
      localStack.MANAGEMENT_PORT,
      localStack.BROWSER_PORT,
    ]).size,
    4,
  );
  // The management server's own checks: 32 letters and digits, and a package key apart.
  assert.match(localStack.SERVER_KEY, /^[A-Za-z0-9]{32}$/);
  assert.equal(localStack.PACKAGE_KEY.length, 32);
  assert.notEqual(localStack.PACKAGE_KEY, localStack.SERVER_KEY);
  assert.equal(
    localStack.DEBUG_USER.email,
    Buffer.from(page.VITE_DEV_USER_EMAIL, "base64").toString(),
  );
  assert.match(localStack.DEBUG_USER.email, /^[^@\s]+@[^@\s]+\.test$/);
  // Staff sign-in as the management server checks it, against the stack's Firestore.
  assert.deepEqual(staffSettingProblems(localStack.MANAGEMENT_STAFF_ENV), []);
  assert.equal(
    localStack.MANAGEMENT_STAFF_ENV.MGMT_FIRESTORE_EMULATOR_HOST,
    localStack.FIRESTORE_HOST,
  );
  assert.equal(
    localStack.PANEL_URL,
    `http://${localStack.MANAGEMENT_HOST}:${localStack.MANAGEMENT_PORT}/panel/`,
  );
  assert.ok(
    localStack.MANAGEMENT_ALLOWED_ORIGINS.split(",").includes(
      `http://127.0.0.1:${localStack.BROWSER_PORT}`,
    ),
  );
});

test("a shell gets every value whole, and runs nothing a value holds", () => {
  const work = mkdtempSync(path.join(tmpdir(), "localstack-shell-"));
  try {
    const values = {
      PLAIN: "demo-ervalda",
      QUOTES: `it's "quoted" \\ 'twice'`,
      SUBSTITUTION: `$(touch ${work}/ran) \`touch ${work}/ran\` $HOME`,
      LINES: "one\ntwo; touch ran",
      EMPTY: "",
      NUMBER: 8080,
    };
    const script = `eval "$1"; for name in ${Object.keys(values)
      .map((n) => `LOCALSTACK_${n}`)
      .join(" ")}; do printf '%s\\0' "\${!name}"; done`;
    const output = execFileSync(
      "bash",
      ["-c", script, "bash", localStack.shellAssignments(values)],
      { cwd: work, encoding: "utf8" },
    );
    assert.deepEqual(
      output.split("\0").slice(0, -1),
      Object.values(values).map(String),
    );
    assert.deepEqual(readdirSync(work), []);
    assert.throws(() => localStack.shellAssignments({ "A;B": "x" }), TypeError);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});

test("the command line prints the settings the scripts read", () => {
  const output = execFileSync(
    "bash",
    [
      "-c",
      'eval "$(node "$1")"; printf "%s\\n" "$LOCALSTACK_PROJECT" "$LOCALSTACK_FIRESTORE_PORT" "$LOCALSTACK_SERVER_KEY" "$LOCALSTACK_DEBUG_EMAIL" "$LOCALSTACK_STAFF_SECRET" "$LOCALSTACK_PANEL_URL"',
      "bash",
      MODULE,
    ],
    { encoding: "utf8" },
  );
  assert.deepEqual(output.trim().split("\n"), [
    localStack.PROJECT,
    String(localStack.FIRESTORE_PORT),
    localStack.SERVER_KEY,
    localStack.DEBUG_USER.email,
    localStack.STAFF_SECRET,
    localStack.PANEL_URL,
  ]);
});
