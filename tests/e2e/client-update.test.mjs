// The host's self-update against a management server played by an HTTPS server on
// loopback, with a test CA and minisign keys made here. Each case is one start of
// a copy of the test build in a folder of its own, since the check runs once per start.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  RECEIVER_PORT,
  answerUpdateBoxes,
  hostEnv,
  makeHome,
  startHost,
  startReceiver,
  startXvfb,
  tail,
  waitFor,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const nextBinary = process.env.TALVANE_E2E_NEXT_BIN;
const PREFIX = "[UPDATE - CLIENT] ";
const NO_UPDATE = PREFIX + "No updates available.";
const FAILED = PREFIX + "Update check failed: ";
const KIND = "kiosk";
const SERVER_KEY = "a".repeat(32);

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
    sign(file) {
      run("minisign", [
        "-S",
        "-s",
        `${name}.key`,
        "-m",
        file,
        "-x",
        `${file}.minisig`,
      ]);
      return readFileSync(`${file}.minisig`).toString("base64");
    },
  };
}

// A file offered for download, signed by `signer`.
function offer(name, bytes, signer, { sized = true } = {}) {
  const file = path.join(work, name);
  writeFileSync(file, bytes);
  downloads.set(`/download/${name}`, { bytes, sized });
  return {
    url: `https://localhost:${port}/download/${name}`,
    signature: signer.sign(file),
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

// One start of a copy of `program` in a fresh folder and home.
function startCopy(extraEnv = {}, program = binary) {
  const dir = mkdtempSync(path.join(work, "install-"));
  const installed = path.join(dir, "talvane_e2e");
  copyFileSync(program, installed);
  chmodSync(installed, 0o755);
  const home = makeHome();
  const env = hostEnv(home.home, xvfb.display, {
    TALVANE_SERVER_URL: `https://localhost:${port}`,
    TALVANE_SERVER_KEY: SERVER_KEY,
    TALVANE_CLIENT_KIND: KIND,
    TALVANE_UPDATER_PUBKEY: keys.pubkey,
    TALVANE_CA_FILE: path.join(work, "ca.pem"),
    TALVANE_SENTRY_DSN: `http://publickey@127.0.0.1:${RECEIVER_PORT}/1`,
    ...extraEnv,
  });
  const host = startHost(installed, env, ["--e2e-flag", "two words"]);
  return {
    host,
    dir,
    installed,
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
      ...offer("chunked.bin", bytes, keys, { sized: false }),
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
    body: { version: "9.0.0", ...offer("stranger.bin", bytes, otherKeys) },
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
  const file = offer("talvane-2.0.1", bytes, keys);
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
  const started = startCopy();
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
    assert.ok(
      !started.host.errors.some((l) => l.startsWith(FAILED)),
      tail(started.host),
    );
    const response = await fetch("http://127.0.0.1:9768/index.html");
    assert.equal(response.status, 200);
  } finally {
    await started.stop();
  }
});
