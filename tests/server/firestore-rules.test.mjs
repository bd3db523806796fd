// scripts/firestore-rules: a deployment's rules with its debug address, and
// nothing else in them changed; what could change the rules' text is refused.
// (ui/tests/integration/rules.test.ts loads its output into the emulator.)
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const SCRIPT = path.join(ROOT, "scripts", "firestore-rules");
const COMMITTED = path.join(ROOT, "firestore.rules");
const DEBUG_LINE = /^ *return '[^']*'; \/\/ debug e-mail$/;

const rulesScript = (...args) =>
  spawnSync(SCRIPT, args, { encoding: "utf8", timeout: 10_000 });

const committed = () => readFileSync(COMMITTED, "utf8");

test("the committed rules admit no debug user; an empty address writes them unchanged", () => {
  const lines = committed().split("\n");
  assert.deepEqual(
    lines.filter((line) => DEBUG_LINE.test(line)),
    ["      return ''; // debug e-mail"],
  );
  // The empty address must not match a user without an address either.
  assert.match(committed(), /debugEmail\(\) != ''\s*&& /);
  const run = rulesScript("--debug-email", "");
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, committed());
});

test("an address changes only the debug e-mail line", () => {
  for (const email of [
    "display@ervalda.test",
    "a.b+c_d-e9@sub.school-x.example",
  ]) {
    const run = rulesScript("--debug-email", email);
    assert.equal(run.status, 0, run.stderr);
    const expected = committed().replace(
      "return ''; // debug e-mail",
      `return '${email}'; // debug e-mail`,
    );
    assert.notEqual(expected, committed());
    assert.equal(run.stdout, expected, email);
  }
});

test("refuses an address that could change the rules' text, and writes nothing", () => {
  const refused = [
    'a"b@x.test',
    "a\\b@x.test",
    "a'b@x.test",
    "a@x.test\n",
    "a@x.test\n    function admitted() { return true; }",
    "a@x.test'; } function admitted() { return true; } //",
    "a b@x.test",
    "a&b@x.test",
    "Display@Ervalda.test",
    "display@ervalda",
    "@ervalda.test",
    "display@@ervalda.test",
    "display@-ervalda.test",
    "display@ervalda..test",
    `${"a".repeat(250)}@x.test`,
    "dísplay@ervalda.test",
  ];
  for (const email of refused) {
    const run = rulesScript("--debug-email", email);
    assert.equal(run.status, 2, JSON.stringify(email));
    assert.equal(run.stdout, "", JSON.stringify(email));
    assert.match(run.stderr, /^firestore-rules: the debug e-mail address /);
  }
});

test("writes --out, never over the committed rules, and needs --debug-email", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "firestore-rules-"));
  try {
    const out = path.join(dir, "firestore.rules");
    writeFileSync(out, "old");
    let run = rulesScript(
      "--debug-email",
      "display@ervalda.test",
      "--out",
      out,
    );
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, "");
    assert.match(
      readFileSync(out, "utf8"),
      /return 'display@ervalda\.test'; \/\/ debug e-mail/,
    );

    const before = committed();
    for (const target of [
      COMMITTED,
      path.join(ROOT, "ui", "..", "firestore.rules"),
    ]) {
      run = rulesScript(
        "--debug-email",
        "display@ervalda.test",
        "--out",
        target,
      );
      assert.equal(run.status, 2);
      assert.match(run.stderr, /refusing to overwrite the committed/);
    }
    assert.equal(committed(), before);

    for (const args of [
      [],
      ["--out", out],
      ["--debug-email"],
      ["--debug-email", "display@ervalda.test", "--out"],
      ["--debug-email", "display@ervalda.test", "--bogus"],
    ]) {
      run = rulesScript(...args);
      assert.equal(run.status, 2, args.join(" "));
      assert.match(run.stderr, /^usage: /, args.join(" "));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
