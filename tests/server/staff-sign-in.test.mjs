// Staff sign-in on the management server (POST /live/staff) against the real
// Firestore and Auth emulators: tokens the Auth emulator takes, sessions in
// Firestore, the wrong-key limit per client, the client behind a proxy, the
// log, a Firestore that is down, and the sweep of stale sessions.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { firestoreClient } from "../../server/firestore-rest.mjs";
import {
  ACCESS_KEY,
  ACCESS_KEY_LABEL,
  ADMIN_KEY,
  ADMIN_KEY_LABEL,
} from "../../server/localstack.mjs";
import {
  createManagementServer,
  settingsFromEnv,
} from "../../server/management-server.mjs";
import {
  freePort,
  missingEmulators,
  startAuthEmulator,
  startFirestoreEmulator,
} from "./emulators.mjs";

const ROOT = path.resolve(import.meta.dirname, "../..");
const PROJECT = "demo-staff-sign-in";
const SECRET = "staff-secret-for-tests-only-7f3a9c2e51d0b8";
const ACCESS = "tanári kulcs 🔑 <b>";
const ADMIN = "admin-kulcs";
const BOTH = "both-lists-key";
const UNLABELLED = "plain-access-key";
const KEYS = { tokens: [ACCESS, BOTH, UNLABELLED], adminTokens: [ADMIN, BOTH] };
const LABELS = {
  [ACCESS]: "Titkárság <img src=x onerror=alert(1)> 🙂",
  [ADMIN]: "Igazgatóság",
  [BOTH]: "Mindkettő",
  [UNLABELLED]: "two\nlines are no label",
};
const STAFF_LINE =
  /^\[STAFF\] sign-in (ok|wrong key|limited|bad request|error) client=\S+ uid=(-|staff-[0-9a-f]{32}) admin=(true|false)( reason=.*)?$/;

const digest = (key) =>
  createHmac("sha256", SECRET).update(key, "utf8").digest("hex");
const decode = (part) => JSON.parse(Buffer.from(part, "base64url").toString());

let firestore, authEmulator;
const skip = missingEmulators({ auth: true });

// A management server with staff sign-in on; `lines` collects its log.
async function start(extra = {}, project = PROJECT) {
  const lines = [];
  const settings = settingsFromEnv({
    MGMT_PORT: "0",
    MGMT_SERVER_KEY: "abcdefghijklmnopqrstuvwxyz012345",
    MGMT_PACKAGE_KEY: "package-key",
    MGMT_CLIENT_RELEASES_DIR: path.join(tmpdir(), "no-client-releases"),
    MGMT_FIREBASE_PROJECT: project,
    MGMT_STAFF_SECRET: SECRET,
    MGMT_FIRESTORE_EMULATOR_HOST: firestore.host,
    MGMT_STAFF_SWEEP_SECONDS: "60",
    ...extra,
  });
  const server = createManagementServer(settings, (line) => lines.push(line));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    server,
    lines,
    staffLines: () => lines.filter((line) => line.startsWith("[STAFF]")),
    port: server.address().port,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// One request from the local address `from`; resolves { status, headers, body }.
function request(port, { method = "POST", body, from, headers = {} } = {}) {
  const text =
    body === undefined
      ? undefined
      : typeof body === "string"
        ? body
        : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method,
        path: "/live/staff",
        localAddress: from,
        headers: {
          "Content-Type": "application/json",
          Connection: "close",
          ...headers,
        },
      },
      (res) => {
        let data = "";
        res.on("data", (chunk) => (data += chunk));
        res.on("end", () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: data ? JSON.parse(data) : null,
          }),
        );
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}
const signIn = (port, key, options = {}) =>
  request(port, { body: { key }, ...options });

const owner = (project = PROJECT) =>
  firestoreClient({ origin: firestore.origin, project, token: "owner" });

before(async () => {
  if (skip) return;
  [firestore, authEmulator] = await Promise.all([
    startFirestoreEmulator(),
    startAuthEmulator(PROJECT),
  ]);
  await owner().write("store/auth", { ...KEYS, labels: LABELS });
});
after(() => {
  firestore?.stop();
  authEmulator?.stop();
});

describe("staff sign-in", { skip }, () => {
  let instance;
  before(async () => (instance = await start()));
  after(() => instance?.stop());

  test("a right key buys a staff token and a session; the Auth emulator signs in with it", async () => {
    const cases = [
      [ACCESS, false, LABELS[ACCESS]],
      [ADMIN, true, "Igazgatóság"],
      // In both lists: the admin key wins.
      [BOTH, true, "Mindkettő"],
      // A label the rules would refuse is no label.
      [UNLABELLED, false, null],
    ];
    for (const [key, admin, label] of cases) {
      const before = Date.now();
      const answer = await signIn(instance.port, key);
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      const uid = `staff-${digest(key).slice(0, 32)}`;
      const { token, expiresAt, ...rest } = answer.body;
      assert.deepEqual(rest, { uid, admin, label }, key);
      const expires = Date.parse(expiresAt);
      assert.ok(
        Math.abs(expires - (before + 12 * 3_600_000)) < 60_000,
        expiresAt,
      );
      assert.ok(!JSON.stringify(answer.body).includes(key));
      assert.ok(!Buffer.from(token.split(".")[1], "base64url").includes(key));

      const payload = decode(token.split(".")[1]);
      assert.equal(payload.uid, uid);
      const { session, ...claims } = payload.claims;
      assert.deepEqual(
        claims,
        label === null ? { staff: true, admin } : { staff: true, admin, label },
      );
      assert.match(session, /^[0-9a-f]{32}$/);

      const stored = await owner().get(`staffSessions/${session}`);
      assert.deepEqual(stored.data, {
        uid,
        admin,
        keyDigest: digest(key),
        createdAt: stored.data.createdAt,
        expiresAt: new Date(expires),
      });
      assert.ok(Math.abs(stored.data.createdAt.getTime() - before) < 60_000);

      const exchange = await fetch(
        `${authEmulator.origin}/identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken?key=demo-key`,
        {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ token, returnSecureToken: true }),
        },
      );
      assert.equal(exchange.status, 200, await exchange.clone().text());
      const idToken = decode((await exchange.json()).idToken.split(".")[1]);
      assert.equal(idToken.user_id, uid);
      assert.equal(idToken.staff, true);
      assert.equal(idToken.admin, admin);
      assert.equal(idToken.session, session);
      assert.equal(idToken.label, label ?? undefined);
    }
  });

  test("a wrong key is 401, a bad body 400; neither is a key, and a bad body is not counted", async () => {
    const from = "127.0.0.11";
    for (const key of [
      `${ADMIN} `,
      ADMIN.toUpperCase(),
      `staff-${digest(ADMIN).slice(0, 32)}`,
      digest(ADMIN),
      "x".repeat(3000),
    ]) {
      const answer = await signIn(instance.port, key, { from: "127.0.0.12" });
      assert.equal(answer.status, 401, key.slice(0, 40));
      assert.deepEqual(answer.body, { error: "wrong key" });
    }
    const bad = [
      [{ body: { key: ADMIN }, headers: { "Content-Type": "text/plain" } }],
      [
        {
          body: JSON.stringify({ key: ADMIN }),
          headers: { "Content-Type": "" },
        },
      ],
      [{ body: "{key: 'admin-kulcs'}" }],
      [{ body: { key: 5 } }],
      [{ body: { key: "" } }],
      [{ body: [ADMIN] }],
      [{ body: "null" }],
      [{ body: "" }],
      [{ body: { key: "k".repeat(4100) } }],
    ];
    for (const [options] of bad) {
      const answer = await request(instance.port, { ...options, from });
      assert.equal(answer.status, 400, JSON.stringify(options).slice(0, 80));
      assert.match(answer.body.error, /^the body /);
    }
    assert.equal(
      (await request(instance.port, { method: "GET", from })).status,
      405,
    );
    assert.equal((await signIn(instance.port, ADMIN, { from })).status, 200);
  });

  test("the sixth wrong key within a minute is 429, then even the right key; other clients go on", async () => {
    const from = "127.0.0.21";
    const origin = { Origin: "http://localhost:9768" };
    for (let i = 1; i <= 5; i++)
      assert.equal(
        (await signIn(instance.port, `wrong ${i}`, { from })).status,
        401,
      );
    for (const key of ["wrong 6", ACCESS]) {
      const limited = await signIn(instance.port, key, {
        from,
        headers: origin,
      });
      assert.equal(limited.status, 429, key);
      const seconds = Number(limited.headers["retry-after"]);
      assert.ok(seconds >= 50 && seconds <= 60, `Retry-After ${seconds}`);
      assert.equal(limited.body.retryAfter, seconds);
      // A page elsewhere may read it.
      assert.equal(
        limited.headers["access-control-allow-origin"],
        origin.Origin,
      );
      assert.match(
        limited.headers["access-control-expose-headers"],
        /Retry-After/,
      );
    }
    assert.equal(
      (await signIn(instance.port, ACCESS, { from: "127.0.0.22" })).status,
      200,
    );
    assert.equal(
      (await signIn(instance.port, "wrong", { from: "127.0.0.22" })).status,
      401,
    );

    // Many at once get no more tries than one after the other.
    const burst = await Promise.all(
      Array.from({ length: 12 }, (_, i) =>
        signIn(instance.port, `burst ${i}`, { from: "127.0.0.23" }),
      ),
    );
    assert.deepEqual(burst.map((answer) => answer.status).sort(), [
      ...Array(5).fill(401),
      ...Array(7).fill(429),
    ]);

    const staff = instance.staffLines();
    for (const line of staff) assert.match(line, STAFF_LINE);
    assert.ok(
      staff.includes(
        "[STAFF] sign-in limited client=127.0.0.21 uid=- admin=false",
      ),
      staff.join("\n"),
    );
    assert.ok(
      staff.includes(
        `[STAFF] sign-in ok client=127.0.0.22 uid=staff-${digest(ACCESS).slice(0, 32)} admin=false`,
      ),
    );
    assert.ok(
      staff.includes(
        "[STAFF] sign-in wrong key client=127.0.0.22 uid=- admin=false",
      ),
    );
  });

  test("no log line holds a key or the secret", () => {
    assert.ok(instance.staffLines().length > 20);
    for (const line of instance.lines)
      for (const secret of [ACCESS, ADMIN, BOTH, UNLABELLED, SECRET, "wrong 6"])
        assert.ok(!line.includes(secret), line);
  });
});

describe("the client behind a proxy", { skip }, () => {
  test("X-Real-IP names the client only when the proxy sends it", async () => {
    const cases = [
      // [MGMT_TRUSTED_PROXY, connecting from, X-Real-IP, the client]
      ["127.0.0.1", "127.0.0.1", "203.0.113.7", "203.0.113.7"],
      ["127.0.0.1", "127.0.0.1", "2001:db8::7", "2001:db8::7"],
      ["10.0.0.1, 127.0.0.1", "127.0.0.1", "203.0.113.8", "203.0.113.8"],
      ["127.0.0.1", "127.0.0.1", undefined, "127.0.0.1"],
      ["127.0.0.1", "127.0.0.1", "203.0.113.7, 10.0.0.9", "127.0.0.1"],
      ["127.0.0.1", "127.0.0.1", "evil uid=staff-x", "127.0.0.1"],
      ["127.0.0.1", "127.0.0.31", "203.0.113.7", "127.0.0.31"],
      ["10.0.0.1", "127.0.0.1", "203.0.113.7", "127.0.0.1"],
      [undefined, "127.0.0.1", "203.0.113.7", "127.0.0.1"],
    ];
    for (const [proxy, from, realIp, client] of cases) {
      const instance = await start(
        proxy === undefined ? {} : { MGMT_TRUSTED_PROXY: proxy },
      );
      try {
        const answer = await signIn(instance.port, "wrong", {
          from,
          headers: realIp === undefined ? {} : { "X-Real-IP": realIp },
        });
        assert.equal(answer.status, 401);
        assert.deepEqual(instance.staffLines(), [
          `[STAFF] sign-in wrong key client=${client} uid=- admin=false`,
        ]);
      } finally {
        await instance.stop();
      }
    }
  });

  test("behind the proxy each client has its own limit", async () => {
    const instance = await start({ MGMT_TRUSTED_PROXY: "127.0.0.1" });
    try {
      const as = (ip) => ({ headers: { "X-Real-IP": ip } });
      for (let i = 0; i < 5; i++)
        await signIn(instance.port, "wrong", as("198.51.100.1"));
      assert.equal(
        (await signIn(instance.port, ADMIN, as("198.51.100.1"))).status,
        429,
      );
      assert.equal(
        (await signIn(instance.port, ADMIN, as("198.51.100.2"))).status,
        200,
      );
    } finally {
      await instance.stop();
    }
  });

  test(
    "the sample nginx site sets X-Real-IP over whatever the client sent",
    {
      skip: ["nginx", "openssl"].find(
        (c) => spawnSync("sh", ["-c", `command -v ${c}`]).status !== 0,
      ),
    },
    async () => {
      const instance = await start({ MGMT_TRUSTED_PROXY: "127.0.0.1" });
      const work = mkdtempSync(path.join(tmpdir(), "staff-nginx-"));
      let nginx;
      try {
        execFileSync(
          "openssl",
          [
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-days",
            "1",
            "-subj",
            "/CN=localhost",
            "-addext",
            "subjectAltName=DNS:localhost",
            "-keyout",
            path.join(work, "server.key"),
            "-out",
            path.join(work, "server.pem"),
          ],
          { stdio: "ignore" },
        );
        const httpsPort = await freePort();
        const httpPort = await freePort();
        const site = readFileSync(
          path.join(ROOT, "deploy", "nginx-talvane-management.conf"),
          "utf8",
        )
          .replaceAll("management.school.example", "localhost")
          .replace(
            /ssl_certificate \S+;/,
            `ssl_certificate ${work}/server.pem;`,
          )
          .replace(
            /ssl_certificate_key \S+;/,
            `ssl_certificate_key ${work}/server.key;`,
          )
          .replace("listen 443 ssl;", `listen 127.0.0.1:${httpsPort} ssl;`)
          .replace("listen 80;", `listen 127.0.0.1:${httpPort};`)
          .replace(/^\s*listen \[::\].*$/gm, "")
          .replace(
            "proxy_pass http://127.0.0.1:18790;",
            `proxy_pass http://127.0.0.1:${instance.port};`,
          );
        mkdirSync(path.join(work, "tmp"));
        writeFileSync(path.join(work, "site.conf"), site);
        writeFileSync(
          path.join(work, "nginx.conf"),
          `worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
daemon off;
events {}
http {
  access_log off;
  client_body_temp_path ${work}/tmp/body;
  proxy_temp_path ${work}/tmp/proxy;
  fastcgi_temp_path ${work}/tmp/fastcgi;
  uwsgi_temp_path ${work}/tmp/uwsgi;
  scgi_temp_path ${work}/tmp/scgi;
  include ${work}/site.conf;
}
`,
        );
        nginx = spawn(
          "nginx",
          ["-p", work, "-c", path.join(work, "nginx.conf")],
          {
            stdio: "ignore",
          },
        );
        const ca = readFileSync(path.join(work, "server.pem"));
        const post = (from, headers) =>
          new Promise((resolve, reject) => {
            const req = https.request(
              {
                host: "127.0.0.1",
                servername: "localhost",
                port: httpsPort,
                method: "POST",
                path: "/live/staff",
                localAddress: from,
                ca,
                headers: {
                  "Content-Type": "application/json",
                  Host: "localhost",
                  ...headers,
                },
              },
              (res) => {
                res.resume();
                res.on("end", () => resolve(res.statusCode));
              },
            );
            req.on("error", reject);
            req.end(JSON.stringify({ key: "wrong" }));
          });
        const deadline = Date.now() + 10_000;
        let status;
        while (
          !(status = await post("127.0.0.41", {
            "X-Real-IP": "203.0.113.66",
          }).catch(() => 0))
        ) {
          assert.ok(Date.now() < deadline, "nginx did not answer");
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        assert.equal(status, 401);
        assert.deepEqual(instance.staffLines(), [
          "[STAFF] sign-in wrong key client=127.0.0.41 uid=- admin=false",
        ]);
      } finally {
        nginx?.kill();
        await instance.stop();
        rmSync(work, { recursive: true, force: true });
      }
    },
  );
});

describe("when Firestore cannot be read", { skip }, () => {
  test("sign-in answers 503 and counts nothing; the sweep fails, logs and goes on", async () => {
    const instance = await start({
      MGMT_FIRESTORE_EMULATOR_HOST: `127.0.0.1:${await freePort()}`,
      MGMT_STAFF_SWEEP_SECONDS: "1",
    });
    try {
      for (let i = 0; i < 7; i++) {
        const answer = await signIn(instance.port, i % 2 ? "wrong" : ADMIN);
        assert.equal(answer.status, 503);
        assert.deepEqual(answer.body, { error: "the keys cannot be read now" });
      }
      const errors = instance.staffLines().filter((l) => l.includes("sign-in"));
      assert.equal(errors.length, 7);
      for (const line of errors)
        assert.match(
          line,
          /^\[STAFF\] sign-in error client=127\.0\.0\.1 uid=- admin=false reason=reading store\/auth: no answer from 127\.0\.0\.1:\d+ \(ECONNREFUSED\)$/,
        );
      const deadline = Date.now() + 10_000;
      while (
        instance.lines.filter((l) =>
          l.startsWith("[STAFF] sweep failed, trying again in 1 s: "),
        ).length < 2
      ) {
        assert.ok(Date.now() < deadline, instance.lines.join("\n"));
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const alive = await fetch(
        `http://127.0.0.1:${instance.port}/generate_204`,
      );
      assert.equal(alive.status, 204);
    } finally {
      await instance.stop();
    }
  });
});

describe("the sweep", { skip }, () => {
  const project = "demo-staff-sweep";
  const keys = {
    gone: "removed-key",
    demoted: "demoted-admin-key",
    stays: "staying-key",
    adminStays: "staying-admin-key",
    promoted: "promoted-key",
  };

  test("deletes the sessions of removed and demoted keys and expired ones, keeps the rest", async () => {
    const store = owner(project);
    await store.write("store/auth", {
      tokens: [keys.gone, keys.stays, keys.promoted],
      adminTokens: [keys.demoted, keys.adminStays],
    });
    const instance = await start({ MGMT_STAFF_SWEEP_SECONDS: "1" }, project);
    try {
      const session = {};
      for (const [name, key] of Object.entries(keys)) {
        const answer = await signIn(instance.port, key);
        assert.equal(answer.status, 200, name);
        session[name] = decode(answer.body.token.split(".")[1]).claims.session;
      }
      const stays = session.stays;
      const old = await store.get(`staffSessions/${stays}`);
      await store.write("staffSessions/expired", {
        ...old.data,
        expiresAt: new Date(Date.now() - 1000),
      });
      await store.write("staffSessions/no-digest", {
        uid: old.data.uid,
        admin: false,
        expiresAt: old.data.expiresAt,
      });
      // Made after a sweep read the keys (here: made "later" than any sweep
      // of this test), from a key the sweep's list may not have had yet: it
      // waits for a sweep with a newer list.
      await store.write("staffSessions/made-after-the-keys", {
        ...old.data,
        keyDigest: "0".repeat(64),
        createdAt: new Date(Date.now() + 600_000),
      });
      await store.write("store/auth", {
        tokens: [keys.stays, keys.demoted],
        adminTokens: [keys.adminStays, keys.promoted],
      });

      const remaining = async () =>
        (await store.list("staffSessions")).map((d) => d.id).sort();
      const expected = [
        session.stays,
        session.adminStays,
        session.promoted,
        "made-after-the-keys",
      ].sort();
      const deadline = Date.now() + 10_000;
      while (JSON.stringify(await remaining()) !== JSON.stringify(expected)) {
        assert.ok(Date.now() < deadline, `left: ${await remaining()}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      // One sweep or more, between them: two of removed keys (one had no digest), one each else.
      const deleted = {};
      for (const line of instance.lines) {
        const counts = /^\[STAFF\] sweep deleted \d+ session\(s\): (.*)$/.exec(
          line,
        )?.[1];
        for (const part of counts?.split(", ") ?? []) {
          const [, reason, count] = /^(.*) (\d+)$/.exec(part);
          deleted[reason] = (deleted[reason] ?? 0) + Number(count);
        }
      }
      assert.deepEqual(deleted, { "removed key": 2, demoted: 1, expired: 1 });
      assert.equal((await signIn(instance.port, keys.gone)).status, 401);
      const demoted = await signIn(instance.port, keys.demoted);
      assert.equal(demoted.body.admin, false);

      // No store/auth at all: no key is left, nor any session.
      await store.remove("staffSessions/made-after-the-keys");
      await store.remove("store/auth");
      while ((await remaining()).length) {
        assert.ok(Date.now() < deadline + 10_000, `left: ${await remaining()}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    } finally {
      await instance.stop();
    }
  });
});

describe("the demo seeder's keys", { skip }, () => {
  test("sign in with their labels", async () => {
    const project = "demo-staff-seeded";
    execFileSync(
      process.execPath,
      [
        path.join(ROOT, "server", "seed-demo.mjs"),
        "--project",
        project,
        "--firestore",
        firestore.host,
        "--auth",
        authEmulator.host,
      ],
      { stdio: "pipe", timeout: 30_000 },
    );
    const instance = await start({}, project);
    try {
      for (const [key, admin, label] of [
        [ACCESS_KEY, false, ACCESS_KEY_LABEL],
        [ADMIN_KEY, true, ADMIN_KEY_LABEL],
      ]) {
        const answer = await signIn(instance.port, key);
        assert.equal(answer.status, 200, key);
        assert.equal(answer.body.admin, admin);
        assert.equal(answer.body.label, label);
      }
    } finally {
      await instance.stop();
    }
  });
});
