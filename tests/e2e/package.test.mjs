// The host against a stand-in management server: it fetches, verifies and
// installs the published package at start, shows it, and installs a newer one
// when the page asks with get_zip_update. "localhost" resolves to both loopback
// addresses, IPv6 first.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  assertInstalledAtStart,
  hostEnv,
  makeHome,
  startHostResolvingBoth,
  startReceiver,
  startXvfb,
  waitFor,
} from "./lib.mjs";

const binary = process.env.TALVANE_BIN;
const SERVER_KEY = "e2eServerKey0123456789abcdefABCD";
const PACKAGE_KEY = "e2e package key !#%&()*+,-./:;<=>";

// A package: manifest.json and the page under spa/, zipped by Info-ZIP.
function buildPackage(dir, name, version, pageScript) {
  const root = path.join(dir, name);
  mkdirSync(path.join(root, "spa", "assets"), { recursive: true });
  writeFileSync(
    path.join(root, "manifest.json"),
    JSON.stringify({ version, min_protocol: { crab: 2 } }),
  );
  writeFileSync(
    path.join(root, "spa", "index.html"),
    `<!doctype html><meta charset="utf-8"><title>package ${version}</title><link rel="stylesheet" href="/assets/page.css"><body><p>Package ${version}</p><script src="/assets/page.js"></script>`,
  );
  writeFileSync(
    path.join(root, "spa", "assets", "page.css"),
    "body { background: #2a9d8f; font: 40px sans-serif; }\n",
  );
  writeFileSync(path.join(root, "spa", "assets", "page.js"), pageScript);
  const file = path.join(dir, `${name}.zip`);
  execFileSync("zip", ["-q", "-r", "-X", file, "manifest.json", "spa"], {
    cwd: root,
  });
  const bytes = readFileSync(file);
  return { bytes, sha256: createHash("sha256").update(bytes).digest("hex") };
}

const report = `const report = (kind, data) => fetch("http://127.0.0.1:9770/report", { method: "POST", body: JSON.stringify({ kind, data }) });`;

let xvfb, home, receiver, host, server, boxes, work;
const requests = [];
let v1, v2, serverUrl;
// The first query (at start) finds v1 published, every later one v2.
let published = () => v1;
let foreignDownloads = 0;

before(async () => {
  assert.ok(binary, "TALVANE_BIN names the host");
  work = mkdtempSync(path.join(tmpdir(), "talvane-packages-"));
  server = http.createServer((req, res) => {
    requests.push({
      url: req.url,
      authorization: req.headers.authorization,
      agent: req.headers["user-agent"],
      device: req.headers["x-talvane-device-id"],
    });
    const files = { "/packages/v1.zip": v1, "/packages/v2.zip": v2 };
    if (
      req.url === "/updates/spa" &&
      req.headers.authorization === SERVER_KEY
    ) {
      const current = published();
      published = () => v2;
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          stable: {
            version: current === v1 ? "3.0.1" : "3.0.2",
            min_protocol: { crab: 2 },
            url: `${serverUrl}/packages/${current === v1 ? "v1" : "v2"}.zip`,
            sha256: current.sha256,
          },
        }),
      );
    } else if (files[req.url] && req.headers.authorization === PACKAGE_KEY) {
      res.writeHead(200, { "Content-Type": "application/zip" });
      res.end(files[req.url].bytes);
    } else {
      res.writeHead(401);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}`;

  v2 = buildPackage(
    work,
    "v2",
    "3.0.2",
    `${report} report("loaded", { version: 2 });`,
  );
  v1 = buildPackage(
    work,
    "v1",
    "3.0.1",
    `${report}
    (async () => {
      await report("loaded", { version: 1 });
      // What a script of its own would ask for: another URL, or the published URL with another digest.
      const refused = [
        await window.__HOST__.invoke("get_zip_update", { url: "http://127.0.0.1:9770/evil.zip", sha256: "${v2.sha256}" }),
        await window.__HOST__.invoke("get_zip_update", { url: "${serverUrl}/packages/v2.zip", sha256: "${"0".repeat(64)}" }),
      ];
      await report("refused", refused);
      await window.__HOST__.listen("update:completed", async (e) => { await report("completed", e.payload); location.reload(); });
      const result = await window.__HOST__.invoke("get_zip_update", { url: "${serverUrl}/packages/v2.zip", sha256: "${v2.sha256}" });
      await report("invoked", result);
    })().catch((e) => report("error", String(e)));`,
  );

  xvfb = await startXvfb();
  home = makeHome();
  receiver = await startReceiver({
    "/evil.zip": (req, res) => {
      foreignDownloads++;
      res.writeHead(200, { "Content-Type": "application/zip" });
      res.end(v2.bytes);
    },
  });
  boxes = answerUpdateBoxes(xvfb.display);
  host = startHostResolvingBoth(
    binary,
    hostEnv(home.home, xvfb.display, {
      TALVANE_SERVER_URL: serverUrl,
      TALVANE_SERVER_KEY: SERVER_KEY,
      TALVANE_PACKAGE_KEY: PACKAGE_KEY,
    }),
    home.home,
    { ipv4First: false },
  );
});

after(async () => {
  boxes?.stop();
  await host?.stop();
  await receiver?.close();
  await new Promise((resolve) => server?.close(resolve));
  xvfb?.stop();
  home?.remove();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("installs the published package at start and shows it", async () => {
  assert.deepEqual(await receiver.waitFor("loaded", (d) => d.version === 1), {
    version: 1,
  });
  assertInstalledAtStart(host.lines);
  assert.equal(boxes.count(), 0);
  const query = requests.find((r) => r.url === "/updates/spa");
  assert.equal(query.agent, "Talvane (WebView;?client=crab)");
  assert.equal(query.device, undefined);
});

test("get_zip_update refuses anything but the published package and downloads nothing", async () => {
  assert.deepEqual(await receiver.waitFor("refused"), [false, false]);
  assert.equal(foreignDownloads, 0);
  const refusals = () =>
    host.lines.filter((l) =>
      l.startsWith("[UPDATE - SPA] Refused to install the package at "),
    );
  await waitFor("two refusal lines", () => refusals().length >= 2);
  assert.deepEqual(refusals(), [
    "[UPDATE - SPA] Refused to install the package at http://127.0.0.1:9770/evil.zip: it is not the URL of the published package",
    `[UPDATE - SPA] Refused to install the package at ${serverUrl}/packages/v2.zip: its SHA-256 is not that of the published package`,
  ]);
});

test("get_zip_update installs a newer package and the page reloads on update:completed", async () => {
  assert.equal(await receiver.waitFor("completed"), true);
  assert.deepEqual(await receiver.waitFor("loaded", (d) => d.version === 2), {
    version: 2,
  });
  assert.deepEqual(
    readFileSync(path.join(home.appData, "interface.zip")),
    v2.bytes,
  );
  assert.deepEqual(
    readFileSync(path.join(home.appData, "interface.zip.old")),
    v1.bytes,
  );
  const downloads = requests.filter((r) => r.url.startsWith("/packages/"));
  assert.deepEqual(
    downloads.map((r) => r.url),
    ["/packages/v1.zip", "/packages/v2.zip"],
  );
  assert.ok(downloads.every((r) => r.authorization === PACKAGE_KEY));
  assert.ok(!receiver.find("error"), JSON.stringify(receiver.find("error")));
});
