// Client updates of the reference management server: builds published with scripts/publish-client
// and real minisign keys, asked for over real HTTP on loopback.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import {
  createManagementServer,
  settingsFromEnv,
} from "../../server/management-server.mjs";

const root = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../..",
);
const SERVER_KEY = "abcdefghijklmnopqrstuvwxyz012345";
const DEVICE = "d".repeat(64);
const HEADERS = { Authorization: SERVER_KEY, "X-Talvane-Device-Id": DEVICE };
let work, releases, server, base;
const lines = [];

async function start(releasesDir, log = () => {}) {
  const settings = settingsFromEnv({
    MGMT_SERVER_KEY: SERVER_KEY,
    MGMT_PACKAGE_KEY: "package-key",
    MGMT_ADMITTED_DEVICES: DEVICE,
    MGMT_CLIENT_RELEASES_DIR: releasesDir,
  });
  const instance = createManagementServer(settings, log);
  await new Promise((resolve) => instance.listen(0, "127.0.0.1", resolve));
  settings.publicUrl = `http://127.0.0.1:${instance.address().port}`;
  return { instance, base: settings.publicUrl };
}
const stop = (instance) => new Promise((resolve) => instance.close(resolve));

// A stand-in host build: a script that answers --version as the host does.
function makeBuild(name, versionLine, padding = "", mode = 0o755) {
  const file = path.join(work, name);
  writeFileSync(
    file,
    `#!/bin/sh\n[ "$1" = --version ] && echo "${versionLine}"\nexit 0\n${padding}`,
    { mode },
  );
  return file;
}

function publish(build, version, ...options) {
  const asked = version === null ? [] : ["--version", version];
  return execFileSync(
    path.join(root, "scripts", "publish-client"),
    [...asked, "--releases", releases, ...options, build],
    {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        ...process.env,
        MINISIGN_SECRET_KEY_FILE: path.join(work, "key"),
        MINISIGN_PUBLIC_KEY_FILE: path.join(work, "key.pub"),
      },
    },
  );
}

const check = (version, platform = "linux/x86_64", headers = HEADERS) =>
  fetch(`${base}/updates/desktop/${platform}/${version}`, { headers });

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "client-releases-"));
  releases = path.join(work, "releases");
  execFileSync("minisign", [
    "-G",
    "-W",
    "-p",
    path.join(work, "key.pub"),
    "-s",
    path.join(work, "key"),
  ]);
  const builds = {
    "1.9.0": "# old build\n",
    "2.1.0": "# build 2.1.0\n".repeat(20000),
    "2.2.0-beta.1": "# beta build\n".repeat(3000),
  };
  for (const [version, padding] of Object.entries(builds)) {
    const file = makeBuild(`talvane-${version}`, `talvane ${version}`, padding);
    // The version is the build's own.
    publish(
      file,
      null,
      "--target",
      "linux",
      "--arch",
      "x86_64",
      "--name",
      "talvane",
    );
  }
  writeFileSync(path.join(work, "talvane.exe"), "MZ windows build");
  publish(
    path.join(work, "talvane.exe"),
    "3.0.0",
    "--target",
    "windows",
    "--arch",
    "x86_64",
  );
  ({ instance: server, base } = await start(releases, (line) =>
    lines.push(line),
  ));
});

after(async () => {
  await stop(server);
  rmSync(work, { recursive: true, force: true });
});

test("the publish script lays out signed releases and refuses bad ones", () => {
  const folder = path.join(releases, "desktop", "linux-x86_64", "2.1.0");
  assert.deepEqual(
    execFileSync("ls", ["-A", folder], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean),
    ["talvane", "talvane.minisig"],
  );
  const signature = readFileSync(path.join(folder, "talvane.minisig"), "utf8");
  assert.match(
    signature,
    /^trusted comment: talvane 2\.1\.0 linux-x86_64 talvane$/m,
  );

  const published = path.join(work, "talvane-2.1.0");
  const next = makeBuild("talvane-2.3.0", "talvane 2.3.0");
  const refusals = [
    [
      published,
      ["2.1.0", "--target", "linux", "--arch", "x86_64"],
      /already published/,
    ],
    // The version comes from the build: one that says otherwise is never published.
    [published, ["2.3.0"], /reports version 2\.1\.0, not 2\.3\.0/],
    [
      makeBuild("talvane-v", "talvane v2.3.0"),
      [null],
      /"v2\.3\.0" is no semantic version/,
    ],
    [
      makeBuild("talvane-huge", "talvane 18446744073709551616.0.0"),
      [null],
      /"18446744073709551616\.0\.0" is no semantic version/,
    ],
    [
      makeBuild("talvane-chatty", "Talvane 2.3.0"),
      [null],
      /printed no "talvane VERSION" line/,
    ],
    [
      makeBuild("not-a-build", "talvane 2.3.0", "", 0o644),
      [null],
      /is not executable/,
    ],
    [path.join(work, "key.pub"), [null], /is not executable/],
    [next, [null, "--target", "windows"], /give --version/],
    [next, ["2.3.0", "--arch", "sparc"], /unknown arch/],
    [next, ["2.3.0", "--kind", "../up"], /malformed client kind/],
    [next, ["2.3.0", "--name", "x.minisig"], /unusable build name/],
  ];
  for (const [build, [version, ...options], message] of refusals)
    assert.throws(
      () => publish(build, version, ...options),
      (error) => {
        assert.match(error.stderr, message);
        return true;
      },
    );
  // Another key's public half: nothing is published.
  execFileSync("minisign", [
    "-G",
    "-W",
    "-p",
    path.join(work, "other.pub"),
    "-s",
    path.join(work, "other"),
  ]);
  assert.throws(() =>
    publish(next, null, "--public-key", path.join(work, "other.pub")),
  );
  assert.throws(() =>
    statSync(path.join(releases, "desktop", "linux-x86_64", "2.3.0")),
  );
  // No staging folder is left behind.
  assert.deepEqual(
    execFileSync("ls", ["-A", path.join(releases, "desktop", "linux-x86_64")], {
      encoding: "utf8",
    })
      .split("\n")
      .filter(Boolean)
      .sort(),
    ["1.9.0", "2.1.0", "2.2.0-beta.1"],
  );
});

test("offers the newest newer build, whose signature minisign verifies on the download", async () => {
  const answer = await check("2.0.0");
  assert.equal(answer.status, 200);
  const release = await answer.json();
  assert.deepEqual(Object.keys(release).sort(), [
    "platforms",
    "pub_date",
    "version",
  ]);
  assert.equal(release.version, "2.2.0-beta.1");
  const folder = path.join(releases, "desktop", "linux-x86_64", "2.2.0-beta.1");
  assert.equal(
    release.pub_date,
    statSync(path.join(folder, "talvane")).mtime.toISOString(),
  );
  assert.deepEqual(Object.keys(release.platforms), ["linux-x86_64"]);
  const { url, signature } = release.platforms["linux-x86_64"];
  assert.equal(
    url,
    `${base}/client-builds/desktop/linux-x86_64/2.2.0-beta.1/talvane`,
  );

  const download = await fetch(url, { headers: HEADERS });
  assert.equal(download.status, 200);
  const bytes = Buffer.from(await download.arrayBuffer());
  assert.equal(download.headers.get("content-length"), String(bytes.length));
  assert.equal(
    download.headers.get("content-type"),
    "application/octet-stream",
  );
  assert.deepEqual(bytes, readFileSync(path.join(folder, "talvane")));

  const downloaded = path.join(work, "downloaded");
  writeFileSync(downloaded, bytes);
  writeFileSync(`${downloaded}.minisig`, Buffer.from(signature, "base64"));
  const verified = execFileSync(
    "minisign",
    ["-V", "-p", path.join(work, "key.pub"), "-m", downloaded],
    { encoding: "utf8" },
  );
  assert.match(
    verified,
    /Trusted comment: talvane 2\.2\.0-beta\.1 linux-x86_64 talvane/,
  );
  // The same signature does not verify another build.
  writeFileSync(downloaded, Buffer.concat([bytes, Buffer.from("x")]));
  assert.throws(() =>
    execFileSync(
      "minisign",
      ["-V", "-q", "-p", path.join(work, "key.pub"), "-m", downloaded],
      {
        stdio: "ignore",
      },
    ),
  );
});

test("answers by version and platform: newer builds only, 204 otherwise", async () => {
  const cases = [
    ["1.0.0", "linux/x86_64", 200, "2.2.0-beta.1"],
    ["2.1.0", "linux/x86_64", 200, "2.2.0-beta.1"],
    ["2.2.0-alpha", "linux/x86_64", 200, "2.2.0-beta.1"],
    ["2.2.0-beta.1", "linux/x86_64", 204],
    ["2.2.0-beta.1%2Bbuild.9", "linux/x86_64", 204],
    ["2.2.0", "linux/x86_64", 204],
    ["10.0.0", "linux/x86_64", 204],
    ["2.0.0", "windows/x86_64", 200, "3.0.0"],
    ["3.0.0", "windows/x86_64", 204],
    ["1.0.0", "linux/aarch64", 204],
    ["1.0.0", "darwin/x86_64", 204],
  ];
  for (const [version, platform, status, offered] of cases) {
    const answer = await check(version, platform);
    assert.equal(answer.status, status, `${platform} ${version}`);
    if (offered) assert.equal((await answer.json()).version, offered);
    else assert.equal(await answer.text(), "");
  }
  const other = await fetch(`${base}/updates/kiosk/linux/x86_64/1.0.0`, {
    headers: HEADERS,
  });
  assert.equal(other.status, 204);
});

test("refuses unknown keys and devices, and malformed paths", async () => {
  const build = "/client-builds/desktop/linux-x86_64/2.1.0/talvane";
  const refusals = [
    [{ ...HEADERS, Authorization: "wrong" }, 403],
    [{ "X-Talvane-Device-Id": DEVICE }, 403],
    [{ Authorization: SERVER_KEY }, 400],
    [{ ...HEADERS, "X-Talvane-Device-Id": "e".repeat(64) }, 401],
  ];
  for (const [headers, status] of refusals) {
    assert.equal(
      (await check("2.0.0", "linux/x86_64", headers)).status,
      status,
    );
    const download = await fetch(`${base}${build}`, { headers });
    assert.equal(download.status, status);
    assert.doesNotMatch(await download.text(), /build 2\.1\.0/);
  }

  const malformed = [
    "/updates/desktop/linux/x86_64/v2.0.0",
    "/updates/desktop/linux/x86_64/2.0",
    "/updates/desktop/linux/x86_64/02.0.0",
    "/updates/desktop/linux/x86_64/2.0.0%0a",
    // More than the host's 64 bits hold: no version of the host's.
    "/updates/desktop/linux/x86_64/18446744073709551616.0.0",
    "/updates/desktop/linux/x86_64/%zz",
    "/updates/desktop/plan9/x86_64/2.0.0",
    "/updates/desktop/linux/mips/2.0.0",
    "/updates/..%2F..%2Fetc/linux/x86_64/2.0.0",
    "/client-builds/desktop/linux-x86_64/2.1.0/..%2F..%2F2.2.0-beta.1%2Ftalvane",
    "/client-builds/desktop/linux-x86_64/..%2F2.1.0/talvane",
    "/client-builds/desktop/linux-x86_64/2.1.0/talvane.minisig",
    "/client-builds/desktop/linux-mips/2.1.0/talvane",
  ];
  // As sent, without the normalising of dot segments that fetch does.
  const statusOf = (target) =>
    new Promise((resolve, reject) =>
      http
        .get(`${base}${target}`, { headers: HEADERS }, (answer) => {
          answer.resume();
          resolve(answer.statusCode);
        })
        .on("error", reject),
    );
  for (const target of malformed)
    assert.equal(await statusOf(target), 400, target);
  for (const target of [
    "/client-builds/desktop/linux-x86_64/2.1.0/other",
    "/client-builds/desktop/linux-x86_64/9.9.9/talvane",
    // Dot segments are resolved before routing: this is "/linux-x86_64/2.1.0/talvane".
    "/client-builds/%2E%2E/linux-x86_64/2.1.0/talvane",
  ])
    assert.equal(await statusOf(target), 404, target);
});

test("a missing releases folder means no update; a broken release answers 500 and the server goes on", async () => {
  const missing = await start(path.join(work, "nowhere"));
  try {
    const answer = await fetch(
      `${missing.base}/updates/desktop/linux/x86_64/1.0.0`,
      {
        headers: HEADERS,
      },
    );
    assert.equal(answer.status, 204);
  } finally {
    await stop(missing.instance);
  }

  const broken = path.join(work, "broken");
  mkdirSync(path.join(broken, "desktop", "linux-x86_64", "4.0.0"), {
    recursive: true,
  });
  writeFileSync(
    path.join(broken, "desktop", "linux-x86_64", "4.0.0", "talvane"),
    "unsigned",
  );
  // Folders and files that are no release are passed over.
  mkdirSync(path.join(broken, "desktop", "linux-x86_64", "latest"));
  writeFileSync(
    path.join(broken, "desktop", "linux-x86_64", "5.0.0"),
    "a file",
  );
  const brokenLines = [];
  const instance = await start(broken, (line) => brokenLines.push(line));
  try {
    const ask = (version) =>
      fetch(`${instance.base}/updates/desktop/linux/x86_64/${version}`, {
        headers: HEADERS,
      });
    const answer = await ask("1.0.0");
    assert.equal(answer.status, 500);
    assert.deepEqual(await answer.json(), { error: "internal error" });
    assert.equal(brokenLines.length, 1);
    assert.match(
      brokenLines[0],
      /^GET \/updates\/desktop\/linux\/x86_64\/1\.0\.0 500 .*no talvane\.minisig/,
    );
    assert.equal((await ask("4.0.0")).status, 204);
  } finally {
    await stop(instance.instance);
  }
});
