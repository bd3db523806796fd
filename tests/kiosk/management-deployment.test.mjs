// The reference management server as a school deploys it: the sample nginx site
// in front of it with HTTPS (a certificate made here, verified by the client),
// and its systemd unit accepted by systemd.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import https from "node:https";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

const repo = path.resolve(import.meta.dirname, "../..");
const SERVER_KEY = "deploymentkey0000000000000000000";
const PACKAGE_KEY = "deployment-package-key-000000000";

const has = (command) =>
  spawnSync("sh", ["-c", `command -v ${command}`]).status === 0;
const skip = ["nginx", "openssl", "zip"].find((c) => !has(c));

let work, nginx, server, httpsPort, httpPort, ca, trusted;

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitFor(what, check, timeoutMs = 10_000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function get(url, headers = {}, options = { ca }) {
  const client = url.startsWith("https:") ? https : http;
  return new Promise((resolve, reject) => {
    const request = client.get(url, { headers, ...options }, (response) => {
      const chunks = [];
      response.on("data", (c) => chunks.push(c));
      response.on("end", () =>
        resolve({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks),
        }),
      );
    });
    request.on("error", reject);
    request.setTimeout(5000, () => request.destroy(new Error("timeout")));
  });
}

// The sample site as an administrator would adapt it: this machine's name and
// certificate, and ports a test may use.
function adaptedSite(serverPort) {
  return readFileSync(
    path.join(repo, "deploy", "nginx-talvane-management.conf"),
    "utf8",
  )
    .replaceAll("management.school.example", "localhost")
    .replace(
      /ssl_certificate \S+;/,
      `ssl_certificate ${path.join(work, "server.pem")};`,
    )
    .replace(
      /ssl_certificate_key \S+;/,
      `ssl_certificate_key ${path.join(work, "server.key")};`,
    )
    .replace("listen 443 ssl;", `listen 127.0.0.1:${httpsPort} ssl;`)
    .replace("listen 80;", `listen 127.0.0.1:${httpPort};`)
    .replace(/^\s*listen \[::\].*$/gm, "")
    .replace(
      "proxy_pass http://127.0.0.1:18790;",
      `proxy_pass http://127.0.0.1:${serverPort};`,
    );
}

before(async () => {
  if (skip) return;
  work = mkdtempSync(path.join(tmpdir(), "talvane-deploy-"));
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-days",
      "2",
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
  ca = readFileSync(path.join(work, "server.pem"));
  trusted = ca;

  // A small package to publish.
  const stage = path.join(work, "stage");
  mkdirSync(path.join(stage, "spa"), { recursive: true });
  writeFileSync(path.join(stage, "spa", "index.html"), "<p>school</p>");
  writeFileSync(
    path.join(stage, "manifest.json"),
    JSON.stringify({ version: "3.1.0", min_protocol: { crab: 2 } }),
  );
  const packageFile = path.join(work, "interface.zip");
  execFileSync("zip", ["-q", "-r", packageFile, "manifest.json", "spa"], {
    cwd: stage,
  });

  mkdirSync(path.join(work, "client-releases"));
  httpsPort = await freePort();
  httpPort = await freePort();
  const serverPort = await freePort();
  const env = {
    PATH: process.env.PATH,
    MGMT_HOST: "127.0.0.1",
    MGMT_PORT: String(serverPort),
    MGMT_PUBLIC_URL: `https://localhost:${httpsPort}`,
    MGMT_SERVER_KEY: SERVER_KEY,
    MGMT_PACKAGE_KEY: PACKAGE_KEY,
    MGMT_PACKAGE_FILE: packageFile,
    MGMT_ADMITTED_DEVICES: "*",
    MGMT_CLIENT_RELEASES_DIR: path.join(work, "client-releases"),
  };
  const check = spawnSync(
    "node",
    [path.join(repo, "server", "management-server.mjs"), "--check"],
    { env, encoding: "utf8" },
  );
  assert.equal(check.status, 0, `--check: ${check.stdout}${check.stderr}`);
  server = spawn("node", [path.join(repo, "server", "management-server.mjs")], {
    env,
    stdio: "ignore",
  });

  for (const dir of ["tmp", "logs"]) mkdirSync(path.join(work, dir));
  writeFileSync(path.join(work, "site.conf"), adaptedSite(serverPort));
  const temp = path.join(work, "tmp");
  writeFileSync(
    path.join(work, "nginx.conf"),
    `worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/logs/error.log;
daemon off;
events {}
http {
  access_log off;
  client_body_temp_path ${temp}/body;
  proxy_temp_path ${temp}/proxy;
  fastcgi_temp_path ${temp}/fastcgi;
  uwsgi_temp_path ${temp}/uwsgi;
  scgi_temp_path ${temp}/scgi;
  include ${work}/site.conf;
}
`,
  );
  const conf = ["-p", work, "-c", path.join(work, "nginx.conf")];
  const syntax = spawnSync("nginx", ["-t", ...conf], { encoding: "utf8" });
  assert.equal(syntax.status, 0, syntax.stderr);
  nginx = spawn("nginx", conf, { stdio: "ignore" });
  await waitFor("nginx and the server", () =>
    get(`https://localhost:${httpsPort}/generate_204`).then(
      (r) => r.status === 204,
      () => false,
    ),
  );
});

after(() => {
  nginx?.kill();
  server?.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

test(
  "devices reach the server through the sample site over verified HTTPS",
  { skip },
  async () => {
    const published = await get(`https://localhost:${httpsPort}/updates/spa`, {
      Authorization: SERVER_KEY,
      "User-Agent": "Talvane (WebView;?client=crab)",
    });
    assert.equal(published.status, 200);
    const stable = JSON.parse(published.body).stable;
    assert.ok(stable, `no package published: ${published.body}`);
    assert.equal(stable.version, "3.1.0");
    // Download addresses name the public HTTPS address, not the server's own.
    assert.match(
      stable.url,
      new RegExp(`^https://localhost:${httpsPort}/packages/`),
    );

    const download = await get(stable.url, { Authorization: PACKAGE_KEY });
    assert.equal(download.status, 200);
    assert.deepEqual(
      download.body,
      readFileSync(path.join(work, "interface.zip")),
    );

    // Plain HTTP only redirects; a certificate nobody vouches for is refused.
    const plain = await get(`http://localhost:${httpPort}/updates/spa`);
    assert.equal(plain.status, 301);
    assert.equal(plain.headers.location, `https://localhost/updates/spa`);
    ca = undefined;
    await assert.rejects(get(`https://localhost:${httpsPort}/generate_204`));
  },
);

// One TLS handshake with the sample site, offering only what is named.
function handshake(args) {
  const result = spawnSync(
    "openssl",
    [
      "s_client",
      "-connect",
      `127.0.0.1:${httpsPort}`,
      "-servername",
      "localhost",
      ...args,
    ],
    { input: "", encoding: "utf8", timeout: 10_000 },
  );
  // The line right after the handshake: a TLS 1.3 session's own lines may come later, or not
  // at all when the client closes first, and its exit status then tells nothing either.
  return /^New, TLSv1\.[0-3], Cipher is (?!\(NONE\))\S+/m.test(result.stdout);
}

test(
  "TLS: 1.3, or 1.2 with forward-secret AEAD suites only; HSTS; no version",
  { skip },
  async (t) => {
    await t.test("every TLS 1.2 suite the client knows", () => {
      // SECLEVEL=0 lets the client offer even the weakest suites it has.
      const known = execFileSync(
        "openssl",
        ["ciphers", "-tls1_2", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"],
        { encoding: "utf8" },
      )
        .trim()
        .split(":")
        .filter((name) => !name.startsWith("TLS_")); // the 1.3 names
      assert.ok(known.length > 20, `client suites: ${known}`);
      const accepted = known.filter((name) =>
        handshake(["-tls1_2", "-cipher", `${name}:@SECLEVEL=0`]),
      );
      const refused = known.filter((name) => !accepted.includes(name));
      // An RSA certificate here: the ECDSA suites cannot be negotiated.
      assert.deepEqual(accepted.sort(), [
        "ECDHE-RSA-AES128-GCM-SHA256",
        "ECDHE-RSA-AES256-GCM-SHA384",
        "ECDHE-RSA-CHACHA20-POLY1305",
      ]);
      for (const weak of [
        "AES128-SHA", // RSA key exchange, CBC, SHA-1
        "AES256-GCM-SHA384", // RSA key exchange: no forward secrecy
        "ECDHE-RSA-AES128-SHA", // CBC with SHA-1
        "ECDHE-RSA-AES256-SHA384", // CBC
        "DHE-RSA-AES128-GCM-SHA256", // finite-field DH
      ])
        assert.ok(refused.includes(weak), `${weak} is refused`);
    });

    await t.test("protocol versions", () => {
      assert.equal(handshake(["-tls1_3"]), true, "TLS 1.3");
      for (const old of ["-tls1_1", "-tls1"])
        assert.equal(
          handshake([old, "-cipher", "ALL:@SECLEVEL=0"]),
          false,
          `${old} is refused`,
        );
    });

    await t.test("headers of answers and of the redirect", async () => {
      const answer = await get(
        `https://localhost:${httpsPort}/generate_204`,
        {},
        {
          ca: trusted,
        },
      );
      assert.equal(answer.status, 204);
      assert.match(
        answer.headers["strict-transport-security"] ?? "",
        /^max-age=(\d+)/,
      );
      const maxAge = Number(
        /max-age=(\d+)/.exec(answer.headers["strict-transport-security"])[1],
      );
      assert.ok(maxAge >= 15_552_000, `HSTS for at least 180 days: ${maxAge}`);
      // Errors from the server and from nginx itself carry it too.
      const refused = await get(
        `https://localhost:${httpsPort}/updates/spa`,
        {},
        { ca: trusted },
      );
      assert.ok(refused.status >= 400, `status ${refused.status}`);
      assert.ok(refused.headers["strict-transport-security"]);
      const plain = await get(`http://localhost:${httpPort}/`);
      for (const r of [answer, refused, plain])
        assert.equal(r.headers.server, "nginx", "no version in Server");
      assert.doesNotMatch(plain.body.toString(), /nginx\/\d/);
    });
  },
);

test(
  "systemd accepts the server's unit",
  { skip: !has("systemd-analyze") },
  () => {
    const verify = spawnSync(
      "systemd-analyze",
      ["verify", path.join(repo, "deploy", "talvane-management.service")],
      { encoding: "utf8" },
    );
    assert.equal(verify.status, 0, verify.stderr);
    assert.equal(verify.stderr.trim(), "");
  },
);
