// The server's semantic versions against the table of cases the host's and the
// page's tests read too, and the command line scripts/publish-client uses.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { compareSemver, isSemver, parseSemver } from "../../server/semver.mjs";

const CASES = JSON.parse(
  readFileSync(
    new URL("../fixtures/semver-cases.json", import.meta.url),
    "utf8",
  ),
);
const SCRIPT = fileURLToPath(
  new URL("../../server/semver.mjs", import.meta.url),
);

const parsed = (text) => {
  const version = parseSemver(text);
  assert.ok(version, `refused ${JSON.stringify(text)}`);
  return version;
};

test("accepts the valid cases and refuses the invalid ones", () => {
  assert.ok(CASES.valid.length > 0 && CASES.invalid.length > 0);
  for (const text of CASES.valid) assert.ok(isSemver(text), text);
  for (const text of CASES.invalid)
    assert.equal(parseSemver(text), null, JSON.stringify(text));
  for (const notText of [undefined, null, 1, ["1.0.0"], { version: "1.0.0" }])
    assert.equal(isSemver(notText), false, JSON.stringify(notText));
});

test("precedence follows the table: its ascending order and its pairs both ways", () => {
  const { ascending, pairs } = CASES;
  assert.ok(ascending.length > 1 && pairs.length > 0);
  for (let i = 0; i < ascending.length; i++)
    for (let j = 0; j < ascending.length; j++)
      assert.equal(
        compareSemver(parsed(ascending[i]), parsed(ascending[j])),
        Math.sign(i - j),
        `${ascending[i]} vs ${ascending[j]}`,
      );
  for (const [a, b, expected] of pairs) {
    assert.equal(compareSemver(parsed(a), parsed(b)), expected, `${a} vs ${b}`);
    assert.equal(
      compareSemver(parsed(b), parsed(a)),
      0 - expected,
      `${b} vs ${a}`,
    );
  }
});

test("parses the parts; numbers stay exact however large", () => {
  assert.deepEqual(parsed("12.0.345-rc.1.x-y+build.007.sha-1"), {
    major: "12",
    minor: "0",
    patch: "345",
    prerelease: ["rc", "1", "x-y"],
    build: "build.007.sha-1",
  });
  assert.equal(
    parsed("18446744073709551615.0.0").major,
    "18446744073709551615",
  );
});

test("the command line exits 0 only when every version given is valid", () => {
  const run = (...versions) =>
    spawnSync(process.execPath, [SCRIPT, ...versions], { timeout: 10_000 })
      .status;
  assert.equal(run("1.2.3"), 0);
  assert.equal(run("1.2.3", "2.0.0-rc.1+b"), 0);
  assert.equal(run("v1.2.3"), 1);
  assert.equal(run("1.2.3", "1.0.0-01"), 1);
  assert.equal(run(""), 1);
  assert.equal(run(), 1);
});
