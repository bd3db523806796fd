// scripts/install-kiosk against a throw-away system tree (--root): what it
// installs, with which modes and owners, that a second run changes nothing,
// that systemd accepts the unit, and that --uninstall restores the tree.
// Needs root (it creates a user and sets owners); the real /etc stays untouched.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync,
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const repo = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../..",
);
const script = path.join(repo, "scripts/install-kiosk");
const unitSource = path.join(repo, "deploy/talvane-kiosk.service");
const SECRET = "kiosk-test-secret-0123456789abcdef";

const skip =
  process.getuid() !== 0
    ? "needs root: the installer creates a user and sets owners"
    : false;

let work, fixtures;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// Every entry under `dir`: type, mode, owner and content digest. The account
// tools' backup files (etc/passwd- and the like) are listed by name only:
// their content is whatever the tools last replaced.
function snapshot(dir) {
  const entries = {};
  const walk = (relative) => {
    for (const name of readdirSync(path.join(dir, relative)).sort()) {
      const rel = path.join(relative, name);
      const full = path.join(dir, rel);
      const stat = lstatSync(full);
      const entry = {
        mode: (stat.mode & 0o7777).toString(8),
        owner: `${stat.uid}:${stat.gid}`,
      };
      if (stat.isSymbolicLink()) entry.link = readlinkSync(full);
      else if (stat.isDirectory()) entry.dir = true;
      else if (!/^etc\/[a-z]+-$/.test(rel))
        entry.sha256 = sha256(readFileSync(full));
      entries[rel] = entry;
      if (stat.isDirectory()) walk(rel);
    }
  };
  walk("");
  return entries;
}

// A minimal system tree: the account files and the usual parents.
function makeRoot() {
  const root = mkdtempSync(path.join(work, "root-"));
  for (const dir of ["etc/systemd/system", "var/lib", "opt", "usr/bin"])
    mkdirSync(path.join(root, dir), { recursive: true });
  const files = {
    passwd: ["root:x:0:0:root:/root:/bin/bash\n", 0o644],
    group: ["root:x:0:\n", 0o644],
    shadow: ["root:*:19000:0:99999:7:::\n", 0o640],
    gshadow: ["root:*::\n", 0o640],
  };
  for (const [name, [text, mode]] of Object.entries(files))
    for (const file of [name, `${name}-`]) {
      writeFileSync(path.join(root, "etc", file), text);
      chmodSync(path.join(root, "etc", file), mode);
    }
  return root;
}

function run(args) {
  const result = spawnSync(script, args, { encoding: "utf8" });
  return { code: result.status, output: result.stdout + result.stderr };
}

const install = (root, extra = []) =>
  run([
    "--root",
    root,
    "--settings",
    fixtures.settings,
    "--binary",
    fixtures.binary,
    ...extra,
  ]);

function kioskUser(root) {
  const line = readFileSync(path.join(root, "etc/passwd"), "utf8")
    .split("\n")
    .find((l) => l.startsWith("talvane-kiosk:"));
  if (!line) return null;
  const [, , uid, gid, comment, home, shell] = line.split(":");
  return { uid: Number(uid), gid: Number(gid), comment, home, shell };
}

before(() => {
  if (skip) return;
  work = mkdtempSync(path.join(tmpdir(), "talvane-kiosk-"));
  fixtures = {
    settings: path.join(work, "settings.json"),
    binary: path.join(work, "talvane"),
  };
  writeFileSync(
    fixtures.settings,
    JSON.stringify({ server_url: "https://mgmt.test", server_key: SECRET }),
  );
  writeFileSync(fixtures.binary, "#!/bin/sh\necho host\n");
  chmodSync(fixtures.binary, 0o755);
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

test(
  "installs the user, program, settings and unit; a second run changes nothing",
  { skip },
  () => {
    const realPasswd = sha256(readFileSync("/etc/passwd"));
    const root = makeRoot();
    const before = snapshot(root);

    const first = install(root);
    assert.equal(first.code, 0, first.output);
    assert.ok(!first.output.includes(SECRET), "the settings are never printed");
    const installed = snapshot(root);
    const second = install(root);
    assert.equal(second.code, 0, second.output);
    assert.deepEqual(snapshot(root), installed);

    const user = kioskUser(root);
    assert.ok(user, "a talvane-kiosk line in the tree's passwd");
    assert.ok(user.uid > 0 && user.uid < 1000, `system uid, got ${user.uid}`);
    assert.deepEqual(
      [user.home, user.shell],
      ["/var/lib/talvane-kiosk", "/usr/sbin/nologin"],
    );
    const kiosk = `${user.uid}:${user.gid}`;
    const expected = {
      "var/lib/talvane-kiosk": { mode: "700", owner: kiosk, dir: true },
      // The kiosk user renames a new program over the old one: its directory.
      "opt/talvane": { mode: "755", owner: kiosk, dir: true },
      "opt/talvane/talvane": {
        mode: "755",
        owner: kiosk,
        sha256: sha256(readFileSync(fixtures.binary)),
      },
      "etc/talvane": { mode: "755", owner: "0:0", dir: true },
      "etc/talvane/settings.json": {
        mode: "600",
        owner: kiosk,
        sha256: sha256(readFileSync(fixtures.settings)),
      },
      "etc/systemd/system/talvane-kiosk.service": {
        mode: "644",
        owner: "0:0",
        sha256: sha256(readFileSync(unitSource)),
      },
    };
    for (const [rel, entry] of Object.entries(expected))
      assert.deepEqual(installed[rel], entry, rel);
    // Nothing else appeared or changed, apart from the account files.
    const changed = Object.keys(installed).filter(
      (rel) => JSON.stringify(installed[rel]) !== JSON.stringify(before[rel]),
    );
    const accounts = ["etc/passwd", "etc/group", "etc/shadow", "etc/gshadow"];
    assert.deepEqual(
      changed.filter((rel) => !accounts.includes(rel)).sort(),
      Object.keys(expected).sort(),
    );
    assert.equal(sha256(readFileSync("/etc/passwd")), realPasswd);
    assert.equal(
      existsSync(
        path.join(
          root,
          "etc/systemd/system/multi-user.target.wants/talvane-kiosk.service",
        ),
      ),
      false,
      "no systemctl with --root",
    );
  },
);

// Installing into "/" for real, in a private mount namespace: copies of /etc,
// /opt and /var/lib are mounted over the real ones, and systemctl is a stand-in
// that records its calls (no systemd runs here).
test(
  "into / it enables and starts the unit; --uninstall stops and removes it",
  { skip },
  () => {
    const live = mkdtempSync(path.join(work, "live-"));
    for (const dir of ["opt", "varlib", "bin"]) mkdirSync(path.join(live, dir));
    spawnSync("cp", ["-a", "/etc", path.join(live, "etc")]);
    const calls = path.join(live, "systemctl-calls");
    writeFileSync(
      path.join(live, "bin/systemctl"),
      `#!/bin/sh\necho "$*" >> ${calls}\n`,
    );
    chmodSync(path.join(live, "bin/systemctl"), 0o755);
    // What the installer would change in the real /etc.
    const realEtc = () => ({
      accounts: ["passwd", "group", "shadow", "gshadow"].map((f) =>
        sha256(readFileSync(path.join("/etc", f))),
      ),
      units: readdirSync("/etc/systemd/system").sort(),
      settings: existsSync("/etc/talvane"),
    });
    const realBefore = realEtc();
    const mounts =
      'mount --bind "$1/etc" /etc && mount --bind "$1/opt" /opt && ' +
      'mount --bind "$1/varlib" /var/lib && PATH="$1/bin:$PATH" && shift && exec "$@"';
    const runLive = (args) => {
      const result = spawnSync(
        "unshare",
        ["-m", "sh", "-c", mounts, "sh", live, script, ...args],
        { encoding: "utf8" },
      );
      return { code: result.status, output: result.stdout + result.stderr };
    };
    const trees = () => ({
      opt: snapshot(path.join(live, "opt")),
      varlib: snapshot(path.join(live, "varlib")),
      talvane: existsSync(path.join(live, "etc/talvane"))
        ? snapshot(path.join(live, "etc/talvane"))
        : null,
    });
    const before = trees();

    for (let i = 0; i < 2; i++) {
      const installed = runLive([
        "--settings",
        fixtures.settings,
        "--binary",
        fixtures.binary,
      ]);
      assert.equal(installed.code, 0, installed.output);
    }
    const user = kioskUser(live);
    assert.ok(user, "the user in the mounted /etc");
    assert.deepEqual(trees().opt["talvane/talvane"], {
      mode: "755",
      owner: `${user.uid}:${user.gid}`,
      sha256: sha256(readFileSync(fixtures.binary)),
    });
    assert.ok(
      existsSync(path.join(live, "etc/systemd/system/talvane-kiosk.service")),
    );
    const install = [
      "daemon-reload",
      "enable talvane-kiosk.service",
      "restart talvane-kiosk.service",
    ];
    assert.deepEqual(readFileSync(calls, "utf8").trim().split("\n"), [
      ...install,
      ...install,
    ]);

    writeFileSync(calls, "");
    for (let i = 0; i < 2; i++) {
      const removed = runLive(["--uninstall"]);
      assert.equal(removed.code, 0, removed.output);
    }
    // The unit is stopped only while it is still there to stop.
    assert.deepEqual(readFileSync(calls, "utf8").trim().split("\n"), [
      "disable --now talvane-kiosk.service",
      "daemon-reload",
      "daemon-reload",
    ]);
    assert.equal(kioskUser(live), null);
    assert.deepEqual(trees(), before);
    assert.ok(
      !existsSync(path.join(live, "etc/systemd/system/talvane-kiosk.service")),
    );
    assert.deepEqual(realEtc(), realBefore, "the real /etc is untouched");
  },
);

test("systemd accepts the installed unit", { skip }, () => {
  const root = makeRoot();
  assert.equal(install(root).code, 0);
  // Dependencies resolve against this machine's systemd; the tree has none.
  const verify = spawnSync(
    "systemd-analyze",
    ["verify", path.join(root, "etc/systemd/system/talvane-kiosk.service")],
    { encoding: "utf8" },
  );
  assert.equal(verify.status, 0, verify.stderr);
  // Warnings (an unknown key, a missing program) are failures too.
  assert.equal(verify.stdout + verify.stderr, "");
});

test(
  "--uninstall restores the tree, and again changes nothing",
  { skip },
  () => {
    const root = makeRoot();
    const before = snapshot(root);
    assert.equal(install(root).code, 0);
    // An image builder enabled it; the link goes with the unit.
    const wants = path.join(root, "etc/systemd/system/multi-user.target.wants");
    mkdirSync(wants);
    const link = path.join(wants, "talvane-kiosk.service");
    spawnSync("ln", ["-s", "/etc/systemd/system/talvane-kiosk.service", link]);
    // What the running kiosk leaves behind goes too.
    mkdirSync(path.join(root, "var/lib/talvane-kiosk/.config"));
    writeFileSync(path.join(root, "opt/talvane/.talvane.update"), "x");

    for (let i = 0; i < 2; i++) {
      const removed = run(["--root", root, "--uninstall"]);
      assert.equal(removed.code, 0, removed.output);
      rmSync(wants, { recursive: true, force: true });
      assert.deepEqual(snapshot(root), before);
    }
  },
);

test("refuses and changes nothing", { skip }, async (t) => {
  const cases = [
    {
      name: "no settings file",
      args: (root) => [
        "--root",
        root,
        "--settings",
        path.join(work, "absent.json"),
        "--binary",
        fixtures.binary,
      ],
      message: /settings file .*absent\.json is not a readable file/,
    },
    {
      name: "no program",
      args: (root) => [
        "--root",
        root,
        "--settings",
        fixtures.settings,
        "--binary",
        path.join(work, "absent"),
      ],
      message: /absent is not an executable file/,
    },
    {
      name: "a program directory of someone else",
      prepare: (root) => mkdirSync(path.join(root, "opt/talvane")),
      args: (root) => [
        "--root",
        root,
        "--settings",
        fixtures.settings,
        "--binary",
        fixtures.binary,
      ],
      message:
        /opt\/talvane exists and is not talvane-kiosk's; not touching it/,
    },
    {
      name: "no --settings at all",
      args: (root) => ["--root", root, "--binary", fixtures.binary],
      message:
        /--settings FILE is required: copy .*deploy\/settings\.example\.json/,
    },
    {
      name: "the example settings, not filled in",
      args: (root) => [
        "--root",
        root,
        "--settings",
        path.join(repo, "deploy/settings.example.json"),
        "--binary",
        fixtures.binary,
      ],
      message: /still holds REPLACE-with placeholders/,
    },
    {
      name: "an unknown option",
      args: (root) => ["--root", root, "--force"],
      message: /unknown argument: --force/,
    },
  ];
  for (const c of cases)
    await t.test(c.name, () => {
      const root = makeRoot();
      c.prepare?.(root);
      const before = snapshot(root);
      const result = run(c.args(root));
      assert.equal(result.code, 1, result.output);
      assert.match(result.output, c.message);
      assert.deepEqual(snapshot(root), before);
    });
});

// What a kiosk-only machine needs is named, never fetched, for a tree: this
// runs without network. A tree with a dpkg database gets the missing ones.
test("--root names the runtime packages a tree lacks", { skip }, () => {
  const root = makeRoot();
  const dpkg = path.join(root, "var/lib/dpkg");
  mkdirSync(dpkg, { recursive: true });
  const installed = (name) =>
    `Package: ${name}\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1\n\n`;
  writeFileSync(
    path.join(dpkg, "status"),
    ["cage", "xwayland"].map(installed).join(""),
  );
  const result = install(root);
  assert.equal(result.code, 0, result.output);
  const named = /the tree lacks (.*); install them there/.exec(result.output);
  assert.ok(named, result.output);
  const missing = named[1].split(" ");
  for (const p of [
    "fonts-noto-color-emoji",
    "libwebkit2gtk-4.1-0",
    "ca-certificates",
  ])
    assert.ok(missing.includes(p), `${p} is named: ${missing}`);
  for (const p of ["cage", "xwayland"]) assert.ok(!missing.includes(p), p);
  // Without the self-update settings the installer says so, naming no value.
  assert.match(
    result.output,
    /sets no client_kind; the kiosk will not update itself/,
  );
  assert.ok(!result.output.includes(SECRET));
});

test("the example settings name every key the host reads", () => {
  const source = readFileSync(path.join(repo, "src/settings.cpp"), "utf8");
  const keys = [...new Set(source.match(/TALVANE_[A-Z_]+/g))]
    .filter((name) => name !== "TALVANE_SETTINGS")
    .map((name) => name.slice("TALVANE_".length).toLowerCase());
  assert.ok(keys.includes("server_url") && keys.includes("max_download_mb"));
  const example = JSON.parse(
    readFileSync(path.join(repo, "deploy/settings.example.json"), "utf8"),
  );
  for (const key of keys) assert.ok(key in example, `${key} in the example`);
  // Each key the example shows is explained in the README's settings table.
  const readme = readFileSync(path.join(repo, "README.md"), "utf8");
  for (const key of Object.keys(example))
    assert.match(readme, new RegExp(`\\| \`${key}\` \\|`), `${key} in README`);
});

// The units' sandbox: what a change must not lose, and systemd's own rating.
test("the units are sandboxed", async (t) => {
  const units = {
    "talvane-kiosk.service": {
      limit: 2.5,
      writable: ["/var/lib/talvane-kiosk", "/opt/talvane"],
    },
    "talvane-management.service": { limit: 2.0, writable: [] },
  };
  const required = [
    "NoNewPrivileges=yes",
    "CapabilityBoundingSet=",
    "ProtectSystem=strict",
    "ProtectHome=yes",
    "PrivateTmp=yes",
    "ProtectKernelTunables=yes",
    "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes",
    "RestrictNamespaces=yes",
    "LockPersonality=yes",
    "SystemCallFilter=@system-service",
    "SystemCallErrorNumber=EPERM",
  ];
  for (const [name, { limit, writable }] of Object.entries(units))
    await t.test(name, () => {
      const file = path.join(repo, "deploy", name);
      const lines = readFileSync(file, "utf8").split("\n");
      for (const option of required) assert.ok(lines.includes(option), option);
      assert.ok(lines.some((l) => l.startsWith("RestrictAddressFamilies=")));
      const rw = lines
        .filter((l) => l.startsWith("ReadWritePaths="))
        .flatMap((l) => l.slice("ReadWritePaths=".length).split(" "));
      assert.deepEqual(rw.sort(), [...writable].sort());
      const rating = spawnSync(
        "systemd-analyze",
        ["security", "--offline=true", file],
        { encoding: "utf8" },
      );
      const exposure = /Overall exposure level for \S+: ([\d.]+)/.exec(
        rating.stdout,
      );
      assert.ok(exposure, rating.stdout + rating.stderr);
      assert.ok(
        Number(exposure[1]) <= limit,
        `exposure ${exposure[1]} > ${limit}`,
      );
    });
});
