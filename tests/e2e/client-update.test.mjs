// The host's self-update against a management server played by an HTTPS server on
// loopback, with a test CA and minisign keys made here. Each case is one start of
// a copy of the test build in a folder of its own, since the check runs once per start.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import https from "node:https";
import { networkInterfaces, tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  RECEIVER_PORT,
  answerUpdateBoxes,
  hostEnv,
  makeHome,
  startHost,
  startProcess,
  startReceiver,
  startXvfb,
  tail,
  waitFor,
} from "./lib.mjs";
import {
  createManagementServer,
  settingsFromEnv,
} from "../../server/management-server.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const nextBinary = process.env.TALVANE_E2E_NEXT_BIN;
const PREFIX = "[UPDATE - CLIENT] ";
const NO_UPDATE = PREFIX + "No updates available.";
const FAILED = PREFIX + "Update check failed: ";
const KIND = "kiosk";
const SERVER_KEY = "a".repeat(32);
const PLATFORM = "linux-x86_64";
// The signed comment that scripts/publish-client writes.
const comment = (version, name) => `talvane ${version} ${PLATFORM} ${name}`;

let work, xvfb, receiver, boxes, server, port;
let keys; // { pubkey: Base64 of the public-key file, sign(file) }
let otherKeys;
const envelopes = []; // raw crash-report envelopes
let plan = () => ({ status: 204 }); // answer of the update check
const downloads = new Map(); // path -> { bytes, sized }
const requests = []; // { path, headers } of every request

const run = (command, args, options = {}) =>
  execFileSync(command, args, { cwd: work, stdio: "pipe", ...options });

function makeCa(name) {
  run("openssl", [
    "req",
    "-x509",
    "-newkey",
    "rsa:2048",
    "-nodes",
    "-days",
    "2",
    "-subj",
    `/CN=${name}`,
    "-keyout",
    `${name}.key`,
    "-out",
    `${name}.pem`,
  ]);
}

function makeServerCertificate(ca) {
  writeFileSync(
    path.join(work, "san.cnf"),
    "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n",
  );
  run("openssl", [
    "req",
    "-newkey",
    "rsa:2048",
    "-nodes",
    "-subj",
    "/CN=localhost",
    "-keyout",
    "server.key",
    "-out",
    "server.csr",
  ]);
  run("openssl", [
    "x509",
    "-req",
    "-in",
    "server.csr",
    "-CA",
    `${ca}.pem`,
    "-CAkey",
    `${ca}.key`,
    "-CAcreateserial",
    "-days",
    "2",
    "-extfile",
    "san.cnf",
    "-out",
    "server.pem",
  ]);
}

function makeMinisignKeys(name) {
  run("minisign", ["-G", "-W", "-f", "-p", `${name}.pub`, "-s", `${name}.key`]);
  return {
    pubkey: readFileSync(path.join(work, `${name}.pub`)).toString("base64"),
    sign(file, trusted) {
      const args = ["-S", "-s", `${name}.key`, "-m", file, "-x"];
      args.push(`${file}.minisig`);
      if (trusted) args.push("-t", trusted);
      run("minisign", args);
      return readFileSync(`${file}.minisig`).toString("base64");
    },
  };
}

// A file offered for download, signed by `signer` with the trusted comment `trusted`
// (minisign's own when not given).
function offer(name, bytes, signer, { sized = true, trusted } = {}) {
  const file = path.join(work, name);
  writeFileSync(file, bytes);
  downloads.set(`/download/${name}`, { bytes, sized });
  return {
    url: `https://localhost:${port}/download/${name}`,
    signature: signer.sign(file, trusted),
  };
}

function handle(req, res) {
  const url = new URL(req.url, "https://localhost");
  requests.push({ path: url.pathname, headers: req.headers });
  if (url.pathname.startsWith(`/updates/${KIND}/`)) {
    const answer = plan(url.pathname);
    res.writeHead(answer.status, { "Content-Type": "application/json" });
    return res.end(answer.body ? JSON.stringify(answer.body) : undefined);
  }
  const download = downloads.get(url.pathname);
  if (download) {
    const { bytes, sized } = download;
    if (sized) {
      res.writeHead(200, { "Content-Length": bytes.length });
      return res.end(bytes);
    }
    // Chunked: no Content-Length, the body in several pieces.
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    const piece = Math.ceil(bytes.length / 4);
    let offset = 0;
    const more = () => {
      if (offset >= bytes.length) return res.end();
      res.write(bytes.subarray(offset, (offset += piece)));
      setTimeout(more, 20);
    };
    return more();
  }
  res.writeHead(404);
  res.end();
}

function envelopeRoute(req, res) {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    envelopes.push(body);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end("{}");
  });
}

before(async () => {
  assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
  work = mkdtempSync(path.join(tmpdir(), "talvane-client-update-"));
  makeCa("ca");
  makeCa("other-ca");
  makeServerCertificate("ca");
  keys = makeMinisignKeys("release");
  otherKeys = makeMinisignKeys("stranger");

  server = https.createServer(
    {
      key: readFileSync(path.join(work, "server.key")),
      cert: readFileSync(path.join(work, "server.pem")),
    },
    handle,
  );
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;
  xvfb = await startXvfb();
  receiver = await startReceiver({ "/api/1/envelope/": envelopeRoute });
  // The package query at start finds no package on this server; its box is answered.
  boxes = answerUpdateBoxes(xvfb.display);
});

after(async () => {
  boxes?.stop();
  await receiver?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  xvfb?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// One start of a copy of `program` in a fresh folder and home. `prepare` may put files in
// place before the start.
function startCopy(
  extraEnv = {},
  program = binary,
  prepare = () => {},
  launch = startHost,
) {
  const dir = mkdtempSync(path.join(work, "install-"));
  const installed = path.join(dir, "talvane_e2e");
  copyFileSync(program, installed);
  chmodSync(installed, 0o755);
  const home = makeHome();
  prepare({ dir, appData: home.appData });
  const env = hostEnv(home.home, xvfb.display, {
    TALVANE_SERVER_URL: `https://localhost:${port}`,
    TALVANE_SERVER_KEY: SERVER_KEY,
    TALVANE_CLIENT_KIND: KIND,
    TALVANE_UPDATER_PUBKEY: keys.pubkey,
    TALVANE_CA_FILE: path.join(work, "ca.pem"),
    TALVANE_SENTRY_DSN: `http://publickey@127.0.0.1:${RECEIVER_PORT}/1`,
    ...extraEnv,
  });
  const host = launch(installed, env, ["--e2e-flag", "two words"]);
  return {
    host,
    dir,
    installed,
    stateFile: path.join(home.appData, "client-update.json"),
    stop: async () => {
      await host.stop();
      home.remove();
    },
  };
}

const checksSince = (from) =>
  requests.slice(from).filter((r) => r.path.startsWith(`/updates/${KIND}/`));
const downloadsSince = (from) =>
  requests.slice(from).filter((r) => r.path.startsWith("/download/"));
const progressLines = (lines) =>
  lines.filter((l) => l.startsWith(PREFIX + "Downloaded "));

async function failureLine(started) {
  return waitFor(
    "the update failure line",
    () => started.host.errors.find((l) => l.startsWith(FAILED)),
    60_000,
  ).catch((e) => {
    throw new Error(`${e.message}\n${tail(started.host)}`);
  });
}

// The pids of a process's children.
function childrenOf(pid) {
  const children = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) children.push(Number(entry));
    } catch {
      /* gone meanwhile */
    }
  }
  return children;
}

// The application goes on: the local server still answers and the process lives.
async function assertStillRunning(started) {
  const response = await fetch("http://127.0.0.1:9768/index.html");
  assert.equal(response.status, 200);
  assert.equal(started.host.exited, null);
}

test("204: no update and no download", async () => {
  plan = () => ({ status: 204 });
  const from = requests.length;
  const started = startCopy();
  try {
    await started.host.waitForLine("no update", NO_UPDATE, 60_000);
    const checks = checksSince(from);
    assert.equal(checks.length, 1);
    assert.equal(checks[0].path, `/updates/${KIND}/linux/x86_64/2.0.0`);
    const headers = checks[0].headers;
    assert.equal(headers["user-agent"], "Talvane (WebView;?client=crab)");
    assert.equal(headers.authorization, SERVER_KEY);
    assert.match(headers["x-talvane-device-id"], /^[0-9a-f]{64}$/);
    assert.equal(headers.accept, "application/json");
    assert.equal(downloadsSince(from).length, 0);
    assert.ok(!started.host.errors.some((l) => l.startsWith(FAILED)));
  } finally {
    await started.stop();
  }
});

test("the running version or an older one is no update", async () => {
  const file = offer("same.bin", Buffer.from("\x7fELF not really"), keys);
  // Build metadata is no part of precedence: 2.0.0+build.7 is the running version.
  for (const version of ["2.0.0", "1.9.9", "2.0.0+build.7"]) {
    plan = () => ({ status: 200, body: { version, ...file } });
    const from = requests.length;
    const started = startCopy();
    try {
      await started.host.waitForLine(
        `no update for ${version}`,
        NO_UPDATE,
        60_000,
      );
      assert.equal(downloadsSince(from).length, 0, version);
      assert.deepEqual(
        readFileSync(started.installed),
        readFileSync(binary),
        version,
      );
    } finally {
      await started.stop();
    }
  }
});

test("a download without Content-Length: every progress line says None", async () => {
  // Signed, but not a Linux program: downloaded and verified, then refused.
  const bytes = Buffer.alloc(200_000, 7);
  plan = () => ({
    status: 200,
    body: {
      version: "9.0.0",
      ...offer("chunked.bin", bytes, keys, {
        sized: false,
        trusted: comment("9.0.0", "chunked.bin"),
      }),
    },
  });
  const from = requests.length;
  const started = startCopy();
  try {
    const line = await failureLine(started);
    const progress = progressLines(started.host.lines);
    assert.ok(progress.length >= 1, tail(started.host));
    for (const l of progress)
      assert.match(l, /^\[UPDATE - CLIENT\] Downloaded \d+ from None\.$/);
    assert.equal(
      progress.at(-1),
      `${PREFIX}Downloaded ${bytes.length} from None.`,
    );
    const finished = started.host.lines.indexOf(PREFIX + "Download finished.");
    assert.ok(finished > started.host.lines.indexOf(progress.at(-1)));
    assert.equal(
      downloadsSince(from)[0].headers.accept,
      "application/octet-stream",
    );
    assert.equal(downloadsSince(from)[0].headers.authorization, SERVER_KEY);
    assert.match(line, /not a Linux executable/);
    assert.deepEqual(readFileSync(started.installed), readFileSync(binary));
    await assertStillRunning(started);
  } finally {
    await started.stop();
  }
});

test("a signature from another key: nothing installed, the failure line, the application goes on", async () => {
  const bytes = readFileSync(nextBinary ?? binary);
  plan = () => ({
    status: 200,
    body: {
      version: "9.0.0",
      ...offer("stranger.bin", bytes, otherKeys, {
        trusted: comment("9.0.0", "stranger.bin"),
      }),
    },
  });
  const started = startCopy();
  try {
    const line = await failureLine(started);
    assert.match(
      line,
      /^\[UPDATE - CLIENT\] Update check failed: signature check: /,
    );
    const progress = progressLines(started.host.lines);
    assert.equal(
      progress.at(-1),
      `${PREFIX}Downloaded ${bytes.length} from Some(${bytes.length}).`,
    );
    for (const l of progress)
      assert.match(l, new RegExp(`from Some\\(${bytes.length}\\)\\.$`));
    assert.ok(
      !started.host.lines.includes(
        PREFIX + "Update installed, restarting application...",
      ),
    );
    assert.deepEqual(readFileSync(started.installed), readFileSync(binary));
    assert.deepEqual(readdirSync(started.dir), ["talvane_e2e"]);
    await assertStillRunning(started);
  } finally {
    await started.stop();
  }
});

test("errors naming the server's host show workerUrl on stderr, the crash report keeps the name", async () => {
  const closed = await new Promise((resolve) => {
    const probe = https.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const cases = [
    {
      name: "a 500 answer",
      env: {},
      plan: () => ({ status: 500 }),
      text: /answered 500 for https:\/\/workerUrl:\d+\/updates\//,
    },
    {
      name: "an unreachable port",
      env: {
        TALVANE_UPDATER_ENDPOINT: `https://localhost:${closed}/updates/${KIND}/{{target}}/{{arch}}/{{current_version}}`,
      },
      plan: () => ({ status: 204 }),
      text: /workerUrl/,
    },
  ];
  for (const c of cases) {
    plan = c.plan;
    const fromEnvelope = envelopes.length;
    const started = startCopy(c.env);
    try {
      const line = await failureLine(started);
      assert.match(line, c.text, c.name);
      assert.ok(!line.includes("localhost"), `${c.name}: ${line}`);
      const report = await waitFor(
        `${c.name}: the crash report`,
        () =>
          envelopes
            .slice(fromEnvelope)
            .find((e) => e.includes("client update failed")),
        30_000,
      );
      assert.ok(report.includes("localhost"), `${c.name}: ${report}`);
      assert.ok(!report.includes("workerUrl"), c.name);
      await assertStillRunning(started);
    } finally {
      await started.stop();
    }
  }
});

test("a server certificate from another CA is refused", async () => {
  plan = () => ({ status: 204 });
  const from = requests.length;
  const started = startCopy({
    TALVANE_CA_FILE: path.join(work, "other-ca.pem"),
  });
  try {
    const line = await failureLine(started);
    assert.match(
      line,
      /^\[UPDATE - CLIENT\] Update check failed: check: .*certificate/i,
    );
    assert.equal(checksSince(from).length, 0);
    assert.ok(!started.host.lines.includes(NO_UPDATE));
  } finally {
    await started.stop();
  }
});

test("a signed newer build replaces the program and runs in the same process", async () => {
  assert.ok(nextBinary, "TALVANE_E2E_NEXT_BIN names the 2.0.1 test build");
  const bytes = readFileSync(nextBinary);
  const file = offer("talvane-2.0.1", bytes, keys, {
    trusted: comment("2.0.1", "talvane-2.0.1"),
  });
  plan = () => ({
    status: 200,
    body: {
      version: "2.0.1",
      pub_date: "2026-12-15T10:00:00Z",
      platforms: {
        "linux-x86_64": file,
        "windows-x86_64": { url: "https://x.invalid/", signature: "AA==" },
      },
    },
  });
  const from = requests.length;
  const fromReports = receiver.reports.length;
  // Descriptor 3 is the write end of a pipe, as a compositor (cage) hands its client one and
  // ends the display once it closes: the restart must keep it open.
  const fifo = path.join(work, "compositor-pipe");
  const closedMark = path.join(work, "compositor-pipe-closed");
  run("mkfifo", [fifo]);
  const watcher = spawn(
    "sh",
    ["-c", 'cat "$1" >/dev/null; echo closed >"$2"', "sh", fifo, closedMark],
    { stdio: "ignore" },
  );
  const withPipe = (program, env, args) =>
    startProcess(
      "sh",
      ["-c", 'exec "$0" "$@" 3>"$FIFO"', program, ...args],
      { ...env, FIFO: fifo },
      undefined,
      "host",
    );
  const started = startCopy({}, binary, () => {}, withPipe);
  const pid = started.host.proc.pid;
  try {
    await started.host.waitForLine(
      "installed",
      PREFIX + "Update installed, restarting application...",
      60_000,
    );
    // The old program's page and network processes, started before the exec.
    const oldChildren = childrenOf(pid);
    assert.ok(oldChildren.length > 0, "the window's helper processes");
    // The restarted program asks again with its own version and is up to date.
    await waitFor(
      "the check of 2.0.1",
      () =>
        checksSince(from).some((r) => r.path.endsWith("/linux/x86_64/2.0.1")),
      60_000,
    );
    await waitFor(
      "no update after the restart",
      () => started.host.lines.filter((l) => l === NO_UPDATE).length === 1,
      30_000,
    );
    // Its window came back, in the same process, showing the new version.
    const results = await waitFor(
      "the page of 2.0.1",
      () =>
        receiver.reports
          .slice(fromReports)
          .find((r) => r.kind === "results" && r.data.version === "2.0.1"),
      60_000,
    );
    assert.ok(results);
    // Nothing held the old helpers: they end once their connections close, and
    // the new program reaps them (no zombies left).
    await waitFor(
      "the old helper processes to end",
      () => oldChildren.every((child) => !existsSync(`/proc/${child}`)),
      15_000,
    );
    assert.equal(started.host.exited, null);
    assert.equal(readlinkSync(`/proc/${pid}/exe`), started.installed);
    const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    assert.deepEqual(args.slice(1, 3), ["--e2e-flag", "two words"]);
    assert.deepEqual(readFileSync(started.installed), bytes);
    assert.deepEqual(readdirSync(started.dir), ["talvane_e2e"]);
    assert.deepEqual(JSON.parse(readFileSync(started.stateFile, "utf8")), {
      installed: ["2.0.1"],
    });
    assert.ok(
      !started.host.errors.some((l) => l.startsWith(FAILED)),
      tail(started.host),
    );
    const response = await fetch("http://127.0.0.1:9768/index.html");
    assert.equal(response.status, 200);
    assert.ok(!existsSync(closedMark), "the restart closed descriptor 3");
  } finally {
    await started.stop();
    await waitFor(
      "the pipe to close with the host",
      () => existsSync(closedMark),
      15_000,
    );
    watcher.kill();
  }
});

// The old program keeps running as it was: same file, nothing left beside it, no restart.
async function assertNothingInstalled(started, from) {
  assert.deepEqual(readFileSync(started.installed), readFileSync(binary));
  assert.deepEqual(readdirSync(started.dir), ["talvane_e2e"]);
  assert.ok(
    !started.host.lines.includes(
      PREFIX + "Update installed, restarting application...",
    ),
  );
  assert.ok(!existsSync(started.stateFile));
  assert.equal(checksSince(from).length, 1, "one check per start");
  await assertStillRunning(started);
}

test("a build that reports another version than offered is not installed, and not tried again", async () => {
  // The 2.0.0 program, genuinely signed and published as 2.1.0: once installed it would ask
  // again as 2.0.0 and install itself for ever.
  const bytes = readFileSync(binary);
  plan = () => ({
    status: 200,
    body: {
      version: "2.1.0",
      ...offer("mislabelled", bytes, keys, {
        trusted: comment("2.1.0", "mislabelled"),
      }),
    },
  });
  const from = requests.length;
  const fromEnvelope = envelopes.length;
  const started = startCopy();
  try {
    const line = await failureLine(started);
    assert.match(
      line,
      /^\[UPDATE - CLIENT\] Update check failed: version check: the new program reports version 2\.0\.0, but 2\.1\.0 was offered$/,
    );
    await waitFor(
      "the crash report",
      () =>
        envelopes
          .slice(fromEnvelope)
          .some((e) => e.includes("the version check failed")),
      30_000,
    );
    // Time for a loop to show itself, had there been one.
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(downloadsSince(from).length, 1);
    await assertNothingInstalled(started, from);
  } finally {
    await started.stop();
  }

  // Had it been put in place, the remembered install stops a second one before any download.
  const again = requests.length;
  const remembered = startCopy({}, binary, ({ appData }) => {
    mkdirSync(appData, { recursive: true });
    writeFileSync(
      path.join(appData, "client-update.json"),
      JSON.stringify({ installed: ["2.1.0"] }),
    );
  });
  try {
    const line = await failureLine(remembered);
    assert.match(line, /check: version 2\.1\.0 was installed before/);
    assert.equal(downloadsSince(again).length, 0);
  } finally {
    await remembered.stop();
  }
});

test("refused before anything is installed: a replayed older build, a build over the size limit", async () => {
  const old = readFileSync(binary);
  const big = Buffer.alloc(3 * 1024 * 1024, 1);
  big.write("\x7fELF");
  const cases = [
    {
      name: "the genuine 2.0.0 build offered as 9.0.0",
      env: {},
      release: () =>
        offer("replayed", old, keys, { trusted: comment("2.0.0", "talvane") }),
      text: /signature check: the build was signed as version 2\.0\.0 but offered as 9\.0\.0$/,
      downloaded: true,
    },
    {
      name: "a build announced over the limit",
      env: { TALVANE_MAX_BUILD_MB: "1" },
      release: () =>
        offer("big-sized", big, keys, { trusted: comment("9.0.0", "big") }),
      text: /download: the answer announces 3145728 bytes, more than the download limit of 1 MiB$/,
      downloaded: false,
    },
    {
      name: "a build without Content-Length over the limit",
      env: { TALVANE_MAX_BUILD_MB: "1" },
      release: () =>
        offer("big-chunked", big, keys, {
          sized: false,
          trusted: comment("9.0.0", "big"),
        }),
      text: /download: the answer passed the download limit of 1 MiB$/,
      downloaded: true,
    },
  ];
  for (const c of cases) {
    const release = c.release();
    plan = () => ({ status: 200, body: { version: "9.0.0", ...release } });
    const from = requests.length;
    const started = startCopy(c.env);
    try {
      const line = await failureLine(started);
      assert.match(line, c.text, c.name);
      const progress = progressLines(started.host.lines);
      if (!c.downloaded) assert.deepEqual(progress, [], c.name);
      for (const l of progress) {
        const total = Number(l.match(/Downloaded (\d+)/)[1]);
        assert.ok(total <= 1024 * 1024 || c.name.startsWith("the genuine"), l);
      }
      await assertNothingInstalled(started, from);
    } finally {
      await started.stop();
    }
  }
});

test("a malformed public key: one line, no update request", async () => {
  const from = requests.length;
  const started = startCopy({ TALVANE_UPDATER_PUBKEY: "bm90IGEga2V5" });
  try {
    const line = await failureLine(started);
    assert.match(
      line,
      /^\[UPDATE - CLIENT\] Update check failed: updater set-up: the updater public key is unusable: /,
    );
    await new Promise((r) => setTimeout(r, 1000));
    const mentions = [...started.host.lines, ...started.host.errors].filter(
      (l) => l.includes("public key"),
    );
    assert.equal(mentions.length, 1, mentions.join("\n"));
    assert.equal(checksSince(from).length, 0);
    assert.equal(downloadsSince(from).length, 0);
  } finally {
    await started.stop();
  }
});

test("what a killed install left beside the program goes at start, also without updater settings", async () => {
  const started = startCopy(
    {
      TALVANE_UPDATER_PUBKEY: "",
      TALVANE_CLIENT_KIND: "",
      TALVANE_UPDATER_ENDPOINT: "",
    },
    binary,
    ({ dir }) => {
      writeFileSync(path.join(dir, ".talvane_e2e.update-Ab12Cd"), "half");
      writeFileSync(path.join(dir, "keep-me"), "not ours");
    },
  );
  try {
    await started.host.waitForLine(
      "the skipped check",
      PREFIX +
        "No update endpoint or public key is configured; the check is skipped.",
      60_000,
    );
    await waitFor(
      "the leftover to go",
      () => !existsSync(path.join(started.dir, ".talvane_e2e.update-Ab12Cd")),
      10_000,
    );
    assert.deepEqual(readdirSync(started.dir).sort(), [
      "keep-me",
      "talvane_e2e",
    ]);
  } finally {
    await started.stop();
  }
});

// Needs a non-loopback address of this machine, which a server bound to 0.0.0.0 answers on
// without the request leaving it.
const REMOTE = Object.values(networkInterfaces())
  .flat()
  .find((a) => a && !a.internal && a.family === "IPv4")?.address;
const hasRemote = Boolean(REMOTE);

test(
  "plain HTTP to a non-loopback address: no request with the key is made",
  { skip: hasRemote ? false : "no non-loopback IPv4 address on this machine" },
  async () => {
    const seen = [];
    const plain = http.createServer((req, res) => {
      seen.push({ path: req.url, headers: req.headers });
      res.writeHead(204);
      res.end();
    });
    await new Promise((resolve) => plain.listen(0, "0.0.0.0", resolve));
    const base = `http://${REMOTE}:${plain.address().port}`;
    const started = startCopy({
      TALVANE_SERVER_URL: base,
      TALVANE_PACKAGE_KEY: "p".repeat(32),
    });
    try {
      const line = await failureLine(started);
      assert.match(
        line,
        /^\[UPDATE - CLIENT\] Update check failed: check: HTTP request refused: .*plain HTTP to a non-loopback address/,
      );
      assert.ok(
        started.host.errors.some((l) =>
          l.startsWith("[MAIN] server_url uses plain HTTP to a non-loopback"),
        ),
        tail(started.host),
      );
      await assertStillRunning(started);
      assert.deepEqual(seen, []);
    } finally {
      await started.stop();
      await new Promise((resolve) => plain.close(resolve));
    }
  },
);

// The reference management server itself, serving HTTPS with the test CA's certificate, and
// releases laid out by scripts/publish-client, as a school runs it.
test("the reference server: a build published with publish-client installs; a replayed release does not", async () => {
  assert.ok(nextBinary, "TALVANE_E2E_NEXT_BIN names the 2.0.1 test build");
  const releases = path.join(work, "releases");
  const lines = [];
  const settings = settingsFromEnv({
    MGMT_SERVER_KEY: SERVER_KEY,
    MGMT_PACKAGE_KEY: "p".repeat(32),
    MGMT_ADMITTED_DEVICES: "*",
    MGMT_CLIENT_RELEASES_DIR: releases,
  });
  const reference = createManagementServer(settings, (l) => lines.push(l), {
    tls: {
      key: readFileSync(path.join(work, "server.key")),
      cert: readFileSync(path.join(work, "server.pem")),
    },
  });
  await new Promise((resolve) => reference.listen(0, "127.0.0.1", resolve));
  settings.publicUrl = `https://localhost:${reference.address().port}`;
  const atReference = { TALVANE_SERVER_URL: settings.publicUrl };
  const platformDir = path.join(releases, KIND, PLATFORM);
  const publish = (build) =>
    execFileSync(
      path.join(import.meta.dirname, "../../scripts/publish-client"),
      ["--kind", KIND, "--releases", releases, build],
      {
        encoding: "utf8",
        env: {
          ...process.env,
          MINISIGN_SECRET_KEY_FILE: path.join(work, "release.key"),
        },
      },
    );
  try {
    // The 2.0.0 build as published once, replayed as 9.0.0 by renaming its folder.
    publish(binary);
    execFileSync("mv", [
      path.join(platformDir, "2.0.0"),
      path.join(platformDir, "9.0.0"),
    ]);
    const replayed = startCopy(atReference);
    try {
      assert.match(
        await failureLine(replayed),
        /signature check: the build was signed as version 2\.0\.0 but offered as 9\.0\.0$/,
      );
      assert.deepEqual(readFileSync(replayed.installed), readFileSync(binary));
      await assertStillRunning(replayed);
    } finally {
      await replayed.stop();
    }
    rmSync(path.join(platformDir, "9.0.0"), { recursive: true });

    // The version comes from the build: 2.0.1, installed once, then up to date.
    assert.match(publish(nextBinary), /published .*\/2\.0\.1\//);
    const fromLine = lines.length;
    const updated = startCopy(atReference);
    try {
      await updated.host.waitForLine(
        "installed",
        PREFIX + "Update installed, restarting application...",
        60_000,
      );
      await waitFor(
        "no update after the restart",
        () => updated.host.lines.includes(NO_UPDATE),
        60_000,
      );
      assert.deepEqual(
        readFileSync(updated.installed),
        readFileSync(nextBinary),
      );
      assert.equal(
        lines
          .slice(fromLine)
          .filter((l) => l.startsWith(`GET /client-builds/${KIND}/`)).length,
        1,
        lines.join("\n"),
      );
    } finally {
      await updated.stop();
    }
  } finally {
    reference.closeAllConnections();
    await new Promise((resolve) => reference.close(resolve));
  }
});
