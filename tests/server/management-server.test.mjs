// The reference management server over real HTTP on loopback.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, generateKeyPairSync, createVerify } from "node:crypto";
import {
  copyFileSync,
  mkdtempSync,
  mkdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  createManagementServer,
  settingsFromEnv,
} from "../../server/management-server.mjs";

const SERVER_KEY = "abcdefghijklmnopqrstuvwxyz012345";
const PACKAGE_KEY = "package-key";
const DEVICE = "a".repeat(64);
let work, server, base, packageBytes;

async function start(extra = {}, log = () => {}) {
  const settings = settingsFromEnv({
    MGMT_PORT: "0",
    MGMT_SERVER_KEY: SERVER_KEY,
    MGMT_PACKAGE_KEY: PACKAGE_KEY,
    MGMT_PACKAGE_FILE: path.join(work, "interface.zip"),
    MGMT_ADMITTED_DEVICES: DEVICE,
    // Never the machine's own published builds.
    MGMT_CLIENT_RELEASES_DIR: path.join(work, "no-client-releases"),
    ...extra,
  });
  const instance = createManagementServer(settings, log);
  await new Promise((resolve) => instance.listen(0, "127.0.0.1", resolve));
  settings.publicUrl = `http://127.0.0.1:${instance.address().port}`;
  return { instance, base: settings.publicUrl };
}

const get = (url, headers = {}) => fetch(`${base}${url}`, { headers });
const decode = (part) => JSON.parse(Buffer.from(part, "base64url").toString());

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "mgmt-"));
  mkdirSync(path.join(work, "stage", "spa"), { recursive: true });
  writeFileSync(
    path.join(work, "stage", "manifest.json"),
    JSON.stringify({ version: "3.0.7", min_protocol: { crab: 2 } }),
  );
  writeFileSync(path.join(work, "stage", "spa", "index.html"), "<p>hi</p>");
  execFileSync(
    "zip",
    ["-q", "-r", path.join(work, "interface.zip"), "manifest.json", "spa"],
    { cwd: path.join(work, "stage") },
  );
  packageBytes = readFileSync(path.join(work, "interface.zip"));
  ({ instance: server, base } = await start());
});

after(async () => {
  await new Promise((resolve) => server.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

test("admits listed devices with a custom token and refuses others", async () => {
  const ok = await get("/live/auth", {
    Authorization: SERVER_KEY,
    "X-Talvane-Device-Id": DEVICE,
  });
  assert.equal(ok.status, 200);
  const [header, payload] = (await ok.json()).token.split(".");
  assert.equal(decode(header).alg, "none");
  assert.equal(decode(payload).uid, DEVICE);
  // The Firestore rules admit a custom token only with this claim.
  assert.deepEqual(decode(payload).claims, { device: true });
  assert.equal(
    decode(payload).aud,
    "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit",
  );

  const cases = [
    [{ Authorization: SERVER_KEY, "X-Talvane-Device-Id": "b".repeat(64) }, 401],
    [{ Authorization: "wrong", "X-Talvane-Device-Id": DEVICE }, 403],
    [{ "X-Talvane-Device-Id": DEVICE }, 403],
    [{ Authorization: SERVER_KEY, "X-Talvane-Device-Id": "not-a-device" }, 400],
  ];
  for (const [headers, status] of cases)
    assert.equal(
      (await get("/live/auth", headers)).status,
      status,
      JSON.stringify(headers),
    );
});

test("names a refused device in its log, so an operator can admit it", async () => {
  const lines = [];
  const { instance, base: own } = await start({}, (line) => lines.push(line));
  try {
    const stranger = "b".repeat(64);
    const answer = await fetch(`${own}/live/auth`, {
      headers: { Authorization: SERVER_KEY, "X-Talvane-Device-Id": stranger },
    });
    assert.equal(answer.status, 401);
    assert.ok(
      lines.includes(
        `refused device ${stranger}: not in MGMT_ADMITTED_DEVICES`,
      ),
      lines.join("\n"),
    );
    // An admitted device is not named.
    await fetch(`${own}/live/auth`, {
      headers: { Authorization: SERVER_KEY, "X-Talvane-Device-Id": DEVICE },
    });
    assert.ok(!lines.some((line) => line.includes(DEVICE)), lines.join("\n"));
  } finally {
    await new Promise((resolve) => instance.close(resolve));
  }
});

test("publishes the package and serves it only with the package key", async () => {
  const answer = await (
    await get("/updates/spa", { Authorization: SERVER_KEY })
  ).json();
  assert.deepEqual(answer, {
    stable: {
      version: "3.0.7",
      min_protocol: { crab: 2 },
      url: `${base}/packages/interface.zip`,
      sha256: createHash("sha256").update(packageBytes).digest("hex"),
    },
  });
  const download = await get("/packages/interface.zip", {
    Authorization: PACKAGE_KEY,
  });
  assert.equal(download.status, 200);
  assert.deepEqual(Buffer.from(await download.arrayBuffer()), packageBytes);
  assert.equal(
    (await get("/packages/interface.zip", { Authorization: SERVER_KEY }))
      .status,
    403,
  );
  assert.equal(
    (await get("/packages/other.zip", { Authorization: PACKAGE_KEY })).status,
    404,
  );
});

test("client updates: 204 without a release; CORS only for the kiosk's origins", async () => {
  assert.equal(
    (
      await get("/updates/desktop/linux/x86_64/2.0.0", {
        Authorization: SERVER_KEY,
        "X-Talvane-Device-Id": DEVICE,
      })
    ).status,
    204,
  );
  const preflight = await fetch(`${base}/live/auth`, {
    method: "OPTIONS",
    headers: { Origin: "http://localhost:9768" },
  });
  assert.equal(preflight.status, 204);
  assert.equal(
    preflight.headers.get("access-control-allow-origin"),
    "http://localhost:9768",
  );
  // WebKit puts the page's User-Agent header into the preflight.
  assert.match(
    preflight.headers.get("access-control-allow-headers"),
    /(^|, )user-agent(,|$)/,
  );
  const foreign = await fetch(`${base}/live/auth`, {
    method: "OPTIONS",
    headers: { Origin: "http://evil.example" },
  });
  assert.equal(foreign.headers.get("access-control-allow-origin"), null);
});

test("signs tokens with a service account when one is configured", async () => {
  const { privateKey, publicKey } = generateKeyPairSync("rsa", {
    modulusLength: 2048,
  });
  const account = path.join(work, "account.json");
  writeFileSync(
    account,
    JSON.stringify({
      client_email: "svc@demo.iam.gserviceaccount.com",
      private_key: privateKey.export({ type: "pkcs8", format: "pem" }),
    }),
  );
  const signed = await start({ MGMT_SERVICE_ACCOUNT_FILE: account });
  try {
    const response = await fetch(`${signed.base}/live/auth`, {
      headers: { Authorization: SERVER_KEY, "X-Talvane-Device-Id": DEVICE },
    });
    const [header, payload, signature] = (await response.json()).token.split(
      ".",
    );
    assert.equal(decode(header).alg, "RS256");
    assert.equal(decode(payload).iss, "svc@demo.iam.gserviceaccount.com");
    assert.deepEqual(decode(payload).claims, { device: true });
    assert.ok(
      createVerify("RSA-SHA256")
        .update(`${header}.${payload}`)
        .verify(publicKey, Buffer.from(signature, "base64url")),
    );
  } finally {
    await new Promise((resolve) => signed.instance.close(resolve));
  }
});

test("refuses to start without its keys", () => {
  assert.throws(
    () => settingsFromEnv({ MGMT_PACKAGE_KEY: "x" }),
    /MGMT_SERVER_KEY is not set/,
  );
});

test("staff sign-in: refused at the start when set up wrong, 404 when off", async () => {
  const keys = { MGMT_SERVER_KEY: SERVER_KEY, MGMT_PACKAGE_KEY: PACKAGE_KEY };
  const project = { MGMT_FIREBASE_PROJECT: "demo-ervalda" };
  const secret = { MGMT_STAFF_SECRET: "s".repeat(32) };
  const emulator = { MGMT_FIRESTORE_EMULATOR_HOST: "127.0.0.1:8080" };
  const cases = [
    [{ ...project, ...emulator }, /MGMT_STAFF_SECRET: not set/],
    [{ ...project, ...secret }, /neither is set/],
    [
      { ...project, ...secret, ...emulator, MGMT_STAFF_SWEEP_SECONDS: "120" },
      /MGMT_STAFF_SWEEP_SECONDS: "120"/,
    ],
    [{ MGMT_TRUSTED_PROXY: "nginx" }, /MGMT_TRUSTED_PROXY: entry 1 "nginx"/],
  ];
  for (const [env, message] of cases)
    assert.throws(
      () => settingsFromEnv({ ...keys, ...env }),
      message,
      JSON.stringify(env),
    );
  assert.equal(
    settingsFromEnv({ ...keys, ...project, ...secret, ...emulator }).staff
      .sweepSeconds,
    20,
  );

  const off = await fetch(`${base}/live/staff`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ key: "tanari-kulcs" }),
  });
  assert.equal(off.status, 404);
  assert.deepEqual(await off.json(), {
    error: "staff sign-in is off on this server",
  });
  // The page signs in with a POST from its own origin or an allowed one.
  const preflight = await fetch(`${base}/live/staff`, {
    method: "OPTIONS",
    headers: { Origin: "http://localhost:9768" },
  });
  assert.match(
    preflight.headers.get("access-control-allow-methods"),
    /(^|, )POST(,|$)/,
  );
  const own = await fetch(`${base}/live/staff`, {
    method: "OPTIONS",
    headers: { Origin: base },
  });
  assert.equal(own.headers.get("access-control-allow-origin"), base);
});

// One raw request, as a misbehaving client would send it; resolves with the status line.
function rawRequest(address, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(address.port, "127.0.0.1", () =>
      socket.end(text),
    );
    let answer = "";
    socket.on("data", (chunk) => (answer += chunk));
    socket.on("end", () => resolve(answer.split("\r\n")[0]));
    socket.on("error", reject);
  });
}

test("no request ends the process: bad targets, escapes and a package that goes away", async () => {
  const file = path.join(work, "changing.zip");
  copyFileSync(path.join(work, "interface.zip"), file);
  const lines = [];
  const { instance, base: local } = await start(
    { MGMT_PACKAGE_FILE: file },
    (line) => lines.push(line),
  );
  const address = instance.address();
  const request = (target, key = SERVER_KEY) =>
    rawRequest(
      address,
      `GET ${target} HTTP/1.1\r\nHost: x\r\nAuthorization: ${key}\r\nConnection: close\r\n\r\n`,
    );
  try {
    const cases = [
      ["//[", SERVER_KEY, "400"],
      ["http://[::1", SERVER_KEY, "400"],
      ["/packages/%E0%A4%A.zip", PACKAGE_KEY, "400"],
      ["/packages/%zz.zip", PACKAGE_KEY, "400"],
      ["/%0d%0aGET%20/forged%20200", SERVER_KEY, "404"],
    ];
    for (const [target, key, status] of cases) {
      assert.match(
        await request(target, key),
        new RegExp(`^HTTP/1.1 ${status} `),
        target,
      );
    }
    // A request line the HTTP parser itself refuses.
    assert.match(
      await rawRequest(address, "GET /a b c\r\n\r\n"),
      /^HTTP\/1.1 400 /,
    );

    renameSync(file, `${file}.away`);
    assert.equal(
      (
        await fetch(`${local}/updates/spa`, {
          headers: { Authorization: SERVER_KEY },
        })
      ).status,
      500,
    );
    assert.equal(
      (
        await fetch(`${local}/packages/interface.zip`, {
          headers: { Authorization: PACKAGE_KEY },
        })
      ).status,
      500,
    );
    // A package without a manifest is no package either.
    execFileSync("zip", [
      "-q",
      "-j",
      file,
      path.join(work, "stage", "spa", "index.html"),
    ]);
    assert.equal(
      (
        await fetch(`${local}/updates/spa`, {
          headers: { Authorization: SERVER_KEY },
        })
      ).status,
      500,
    );
    rmSync(file);
    renameSync(`${file}.away`, file);
    assert.equal(
      (
        await fetch(`${local}/updates/spa`, {
          headers: { Authorization: SERVER_KEY },
        })
      ).status,
      200,
    );

    // One line per request; what the client sent cannot start a line of its own.
    assert.ok(lines.length >= cases.length + 4, lines.join("\n"));
    assert.ok(lines.every((line) => !/[\r\n]/.test(line)));
    assert.ok(
      lines.some((line) => line.startsWith("GET /updates/spa 500 ")),
      lines.join("\n"),
    );
  } finally {
    await new Promise((resolve) => instance.close(resolve));
  }
});
