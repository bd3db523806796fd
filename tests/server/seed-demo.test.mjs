// The demo seeder's command line: what it refuses before it talks to any emulator.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

const SEEDER = fileURLToPath(
  new URL("../../server/seed-demo.mjs", import.meta.url),
);
// Nothing listens on port 1: a network call would end with exit code 1, not 2.
const NOWHERE = ["--firestore", "127.0.0.1:1", "--auth", "127.0.0.1:1"];

const seeder = (...args) =>
  spawnSync(process.execPath, [SEEDER, ...args, ...NOWHERE], {
    encoding: "utf8",
    timeout: 10_000,
  });

test("--help lists the messages and the icon keys", () => {
  const run = seeder("--help");
  assert.equal(run.status, 0);
  for (const text of [
    "--live",
    "--alert",
    "--end-live",
    "--end-alert",
    "lock-keyhole",
    "circle-user",
  ])
    assert.match(run.stdout, new RegExp(text));
});

test("refuses bad message options with exit code 2 and says why", () => {
  const cases = [
    [
      ["--alert", "Tűzriadó!", "--icon", "fire"],
      /unknown icon "fire"; the icon keys are wrench, .*award/,
    ],
    [
      ["--alert", "Tűzriadó!", "--color", "orange"],
      /--color must be a colour written #rrggbb/,
    ],
    [
      ["--alert", "Tűzriadó!", "--background", "#12345"],
      /--background must be a colour written #rrggbb/,
    ],
    [
      ["--alert", "Tűzriadó!", "--seconds", "0"],
      /--seconds must be a positive number, got "0"/,
    ],
    [
      ["--live", "Gyakorlat", "--minutes=-5"],
      /--minutes must be a positive number, got "-5"/,
    ],
    [
      ["--live", "Gyakorlat", "--minutes", "öt"],
      /--minutes must be a positive number/,
    ],
    [["--live", "  "], /--live needs a message/],
    [["--live", "Gyakorlat", "--end-live"], /contradict/],
    [["--minutes", "5"], /--minutes goes with --live/],
    [["--icon", "flame"], /--icon goes with --alert/],
    [["--project", "ervalda-prod"], /only demo-\* projects/],
    [["--bogus"], /Unknown option '--bogus'/],
  ];
  for (const [args, message] of cases) {
    const run = seeder(...args);
    assert.equal(run.status, 2, `${args.join(" ")}: ${run.stderr}`);
    assert.match(run.stderr, message, args.join(" "));
  }
});

test("a good message without an emulator fails with exit code 1 and names the emulator", () => {
  const run = seeder(
    "--alert",
    "Tűzriadó!",
    "--icon",
    "flame",
    "--background",
    "#242424",
  );
  assert.equal(run.status, 1);
  assert.match(run.stderr, /no answer from 127\.0\.0\.1:1/);
});
