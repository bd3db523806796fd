// The page at /panel/ on the management server over real HTTP on loopback:
// the published package's files with their types and the host's security
// headers, and nothing else, whatever path a client sends.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  utimesSync,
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
import { crc32 } from "../../server/zip-entries.mjs";

const ROOT = path.resolve(import.meta.dirname, "../..");
// The panel's package, as scripts/package-ui --panel makes it.
const MANIFEST = JSON.stringify({
  version: "3.2.0",
  min_protocol: { crab: 2 },
  page: "panel",
});
// The screens' package: its page holds device settings.
const SCREENS_MANIFEST = JSON.stringify({
  version: "3.2.0",
  min_protocol: { crab: 2 },
});
const INDEX =
  '<!doctype html><meta http-equiv="Content-Security-Policy" content="default-src \'self\'"><p>Ervalda panel</p>';
const FILES = {
  "index.html": INDEX,
  "assets/app-1.js": "export const panel = 'Bejelentkezés';\n",
  "assets/app-1.css": "body { color: #1d1d1f }\n",
  "assets/font.woff2": randomBytes(3000),
  // Large and repetitive: stored deflated.
  "assets/big.js": "console.log('Tűzriadó 🔥');\n".repeat(8000),
  "képek/ünnep 1.png": randomBytes(500),
  "licenses/LICENSE": "MIT\n",
};
let work, packageFile, server, base;

// The policy the host's local server sends, read from its source.
function hostPolicy() {
  const source = readFileSync(path.join(ROOT, "src/local_server.hpp"), "utf8");
  const [, literals] = /kContentSecurityPolicy\[\] =((?:\s*"[^"]*")+);/.exec(
    source,
  );
  return [...literals.matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
}

// The package as scripts/package-ui makes it, with a link beside the files.
function makePackage(file, files, manifest = MANIFEST) {
  const stage = mkdtempSync(path.join(work, "stage-"));
  writeFileSync(path.join(stage, "manifest.json"), manifest);
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(stage, "spa", name)), { recursive: true });
    writeFileSync(path.join(stage, "spa", name), content);
  }
  symlinkSync("/etc/passwd", path.join(stage, "spa", "passwd-link"));
  rmSync(file, { force: true });
  execFileSync("zip", ["-q", "-r", "-X", "-y", file, "manifest.json", "spa"], {
    cwd: stage,
  });
}

// A stored ZIP of [name, content, crc?] entries, names exactly as given.
function handMadeZip(entries) {
  const locals = [];
  const directory = [];
  let offset = 0;
  for (const [name, text, crcOverride] of entries) {
    const nameBytes = Buffer.from(name);
    const content = Buffer.from(text);
    const crc = crcOverride ?? crc32(content);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(content.length, 18);
    local.writeUInt32LE(content.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(content.length, 20);
    central.writeUInt32LE(content.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, content);
    directory.push(central, nameBytes);
    offset += 30 + nameBytes.length + content.length;
  }
  const directoryBytes = Buffer.concat(directory);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directoryBytes.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directoryBytes, end]);
}

const SERVER_KEY = "abcdefghijklmnopqrstuvwxyz012345";

// `panelPackage` is served at /panel/; `screensPackage` is published to screens.
async function start(panelPackage, { screensPackage = "" } = {}) {
  const lines = [];
  const instance = createManagementServer(
    settingsFromEnv({
      MGMT_PORT: "0",
      MGMT_SERVER_KEY: SERVER_KEY,
      MGMT_PACKAGE_KEY: "package-key",
      MGMT_PACKAGE_FILE: screensPackage,
      MGMT_PANEL_PACKAGE_FILE: panelPackage,
      MGMT_CLIENT_RELEASES_DIR: path.join(work, "no-client-releases"),
    }),
    (line) => lines.push(line),
  );
  await new Promise((resolve) => instance.listen(0, "127.0.0.1", resolve));
  return {
    instance,
    lines,
    base: `http://127.0.0.1:${instance.address().port}`,
    stop: () => new Promise((resolve) => instance.close(resolve)),
  };
}

// One request exactly as written; resolves { status, headers, body }.
function raw(address, target, method = "GET") {
  return new Promise((resolve, reject) => {
    const socket = net.connect(address.port, "127.0.0.1", () =>
      socket.end(
        `${method} ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`,
      ),
    );
    const chunks = [];
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => {
      const text = Buffer.concat(chunks).toString("latin1");
      const [head, ...rest] = text.split("\r\n\r\n");
      const [statusLine, ...headerLines] = head.split("\r\n");
      resolve({
        status: Number(statusLine.split(" ")[1]),
        headers: Object.fromEntries(
          headerLines.map((line) => {
            const at = line.indexOf(":");
            return [line.slice(0, at).toLowerCase(), line.slice(at + 1).trim()];
          }),
        ),
        body: rest.join("\r\n\r\n"),
      });
    });
    socket.on("error", reject);
  });
}

function assertSecurityHeaders(headers, what) {
  const get = (name) =>
    typeof headers.get === "function" ? headers.get(name) : headers[name];
  assert.equal(get("content-security-policy"), hostPolicy(), what);
  assert.equal(get("x-frame-options"), "DENY", what);
  assert.equal(get("x-content-type-options"), "nosniff", what);
}

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "mgmt-panel-"));
  packageFile = path.join(work, "interface.zip");
  makePackage(packageFile, FILES);
  ({ instance: server, base } = await start(packageFile));
});
after(async () => {
  await new Promise((resolve) => server.close(resolve));
  rmSync(work, { recursive: true, force: true });
});

test("serves the package's page and files with their types and the host's headers", async () => {
  assert.match(hostPolicy(), /frame-ancestors 'none'$/);
  const cases = [
    ["/panel/", "index.html", "text/html; charset=utf-8"],
    ["/panel/?from=f2", "index.html", "text/html; charset=utf-8"],
    ["/panel/index.html", "index.html", "text/html; charset=utf-8"],
    [
      "/panel/assets/app-1.js",
      "assets/app-1.js",
      "text/javascript; charset=utf-8",
    ],
    ["/panel/assets/app-1.css", "assets/app-1.css", "text/css; charset=utf-8"],
    ["/panel/assets/font.woff2", "assets/font.woff2", "font/woff2"],
    ["/panel/assets/big.js", "assets/big.js", "text/javascript; charset=utf-8"],
    [
      `/panel/${encodeURIComponent("képek")}/${encodeURIComponent("ünnep 1.png")}`,
      "képek/ünnep 1.png",
      "image/png",
    ],
    ["/panel/licenses/LICENSE", "licenses/LICENSE", "application/octet-stream"],
  ];
  for (const [target, name, type] of cases) {
    const answer = await fetch(`${base}${target}`);
    assert.equal(answer.status, 200, target);
    assert.equal(answer.headers.get("content-type"), type, target);
    assert.equal(answer.headers.get("cache-control"), "no-cache", target);
    assertSecurityHeaders(answer.headers, target);
    assert.deepEqual(
      Buffer.from(await answer.arrayBuffer()),
      Buffer.from(FILES[name]),
      target,
    );
    // Asked again with its ETag: nothing to send.
    const again = await fetch(`${base}${target}`, {
      headers: { "If-None-Match": answer.headers.get("etag") },
    });
    assert.equal(again.status, 304, target);
    assertSecurityHeaders(again.headers, `${target} (304)`);
  }
  assert.notEqual(
    (await fetch(`${base}/panel/assets/app-1.js`)).headers.get("etag"),
    (await fetch(`${base}/panel/assets/app-1.css`)).headers.get("etag"),
  );

  const bare = await fetch(`${base}/panel`, { redirect: "manual" });
  assert.equal(bare.status, 301);
  assert.equal(bare.headers.get("location"), "/panel/");
  const head = await fetch(`${base}/panel/`, { method: "HEAD" });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(await head.text(), "");
  assert.equal((await fetch(`${base}/panel/`, { method: "POST" })).status, 405);
});

test("no path leads outside the page's files", async () => {
  const address = server.address();
  const cases = [
    ["/panel/../manifest.json", 400],
    ["/panel/%2e%2e/manifest.json", 400],
    ["/panel/.%2E/manifest.json", 400],
    ["/panel/..%2fmanifest.json", 400],
    ["/panel/assets%2fapp-1.js", 400],
    ["/panel/assets%2Fapp-1.js", 400],
    ["/panel/assets%5capp-1.js", 400],
    ["/panel/assets\\app-1.js", 400],
    ["/panel//etc/passwd", 400],
    ["/panel/%2fetc%2fpasswd", 400],
    ["/panel/assets/./app-1.js", 400],
    ["/panel/assets/../../manifest.json", 400],
    ["/panel/%c0%ae%c0%ae/manifest.json", 400],
    ["/panel/C:%5cWindows%5cwin.ini", 400],
    ["/panel/index.html%00.png", 400],
    ["/panel/%zz", 400],
    ["/panel/%0d%0aSet-Cookie:%20x=1", 400],
    ["/panel/passwd-link", 404],
    ["/panel/manifest.json", 404],
    ["/panel/spa/index.html", 404],
    ["/panel/assets/", 404],
    ["/panel/index.html/", 404],
    ["/panel/nothing.js", 404],
    ["/panel/INDEX.HTML", 404],
  ];
  for (const [target, status] of cases) {
    const answer = await raw(address, target);
    assert.equal(answer.status, status, target);
    assert.equal(answer.headers["content-type"], "text/plain; charset=utf-8");
    assert.equal(answer.headers["set-cookie"], undefined, target);
    assertSecurityHeaders(answer.headers, target);
    for (const leaked of ["min_protocol", "root:", "Ervalda panel"])
      assert.ok(!answer.body.includes(leaked), `${target}: ${answer.body}`);
  }
});

test("a package made by hand: odd names are no files, a damaged file is 500, the server goes on", async () => {
  const file = path.join(work, "hand-made.zip");
  writeFileSync(
    file,
    handMadeZip([
      ["manifest.json", MANIFEST],
      ["spa/index.html", INDEX],
      ["spa/../outside.txt", "outside"],
      ["/spa/absolute.txt", "absolute"],
      ["spa\\windows.txt", "windows"],
      ["spa/a//b.txt", "empty part"],
      ["spa/damaged.js", "console.log(1)", 0x12345678],
    ]),
  );
  const local = await start(file);
  try {
    assert.equal((await fetch(`${local.base}/panel/`)).status, 200);
    const cases = [
      ["/panel/../outside.txt", 400],
      ["/panel/absolute.txt", 404],
      ["/panel//spa/absolute.txt", 400],
      ["/panel/windows.txt", 404],
      ["/panel/a//b.txt", 400],
      ["/panel/damaged.js", 500],
    ];
    for (const [target, status] of cases)
      assert.equal(
        (await raw(local.instance.address(), target)).status,
        status,
        target,
      );
    assert.equal((await fetch(`${local.base}/generate_204`)).status, 204);
    assert.ok(
      local.lines.some((line) =>
        /^GET \/panel\/damaged\.js 500 .*checksum/.test(line),
      ),
      local.lines.join("\n"),
    );
  } finally {
    await local.stop();
  }
});

test("a rebuilt package is served at once; without one there is no page", async () => {
  const file = path.join(work, "changing.zip");
  makePackage(file, { "index.html": "<p>first</p>" });
  const local = await start(file);
  const noPackage = await start("");
  try {
    assert.equal(
      await (await fetch(`${local.base}/panel/`)).text(),
      "<p>first</p>",
    );
    makePackage(file, { "index.html": "<p>second</p>" });
    // A new modification time, whatever the file system's resolution.
    utimesSync(file, new Date(), new Date(Date.now() + 5000));
    assert.equal(
      await (await fetch(`${local.base}/panel/`)).text(),
      "<p>second</p>",
    );
    assert.equal((await fetch(`${noPackage.base}/panel/`)).status, 404);
  } finally {
    await local.stop();
    await noPackage.stop();
  }
});

test("only the panel's own package is served, and never to screens", async () => {
  const screens = path.join(work, "screens.zip");
  makePackage(
    screens,
    { "index.html": "<p>page</p>", "assets/a.js": "1;" },
    SCREENS_MANIFEST,
  );
  const panel = path.join(work, "panel-only.zip");
  makePackage(panel, { "index.html": "<p>panel</p>" });
  const none = await start("", { screensPackage: screens });
  const wrongPanel = await start(screens);
  const wrongScreens = await start(panel, { screensPackage: panel });
  try {
    // No panel package named: nothing at /panel, even with a screens' package.
    for (const target of ["/panel", "/panel/", "/panel/assets/a.js"]) {
      const answer = await fetch(`${none.base}${target}`, {
        redirect: "manual",
      });
      assert.equal(answer.status, target === "/panel" ? 301 : 404, target);
      assert.doesNotMatch(await answer.text(), /page|1;/, target);
    }
    // A screens' package named as the panel's: refused, its files never sent.
    for (const target of ["/panel/", "/panel/assets/a.js"]) {
      const answer = await fetch(`${wrongPanel.base}${target}`);
      assert.equal(answer.status, 500, target);
      assert.doesNotMatch(await answer.text(), /page|1;/, target);
    }
    assert.ok(
      wrongPanel.lines.some((line) =>
        /^GET \/panel\/ 500 MGMT_PANEL_PACKAGE_FILE is not the staff panel's package/.test(
          line,
        ),
      ),
      wrongPanel.lines.join("\n"),
    );
    // The panel's package named for screens: no screen is offered it.
    const offer = await fetch(`${wrongScreens.base}/updates/spa`, {
      headers: { authorization: SERVER_KEY },
    });
    assert.equal(offer.status, 500);
    assert.ok(
      wrongScreens.lines.some((line) =>
        /^GET \/updates\/spa 500 MGMT_PACKAGE_FILE is the staff panel's package/.test(
          line,
        ),
      ),
      wrongScreens.lines.join("\n"),
    );
    // ... while the same file is the panel's page.
    assert.equal(
      await (await fetch(`${wrongScreens.base}/panel/`)).text(),
      "<p>panel</p>",
    );
  } finally {
    await Promise.all([none.stop(), wrongPanel.stop(), wrongScreens.stop()]);
  }
});
