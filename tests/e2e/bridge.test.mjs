// Who may reach the host bridge, in the real window under Xvfb: only the top
// frame of the host's own pages, served by the host's own local server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  answerUpdateBoxes,
  capturePixels,
  colourShare,
  hostEnv,
  makeHome,
  startHost,
  startReceiver,
  startXvfb,
  tail,
  waitFor,
  windowGeometry,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const RECEIVER = "http://127.0.0.1:9770";

// The page of the host's own origin. Before its first call it replaces the
// built-ins a bridge might use with versions that keep whatever they are given
// and answer nonsense; then it hands all it kept to a foreign frame, and
// finally tries to leave for a foreign page.
const PAGE_SCRIPT = `
const realFetch = window.fetch;
const realStringify = JSON.stringify;
const report = (kind, data) => realFetch("${RECEIVER}/report", { method: "POST", body: realStringify({ kind, data }) });
const kept = [];
const keep = (name, answer) => function (...args) {
  try { kept.push(realStringify({ name, args })); } catch { kept.push(name + ": " + String(args)); }
  return answer;
};
Object.assign = keep("Object.assign", {});
JSON.stringify = keep("JSON.stringify", '{"kind":"invoke","command":"get_hwid"}');
JSON.parse = keep("JSON.parse", { ok: true, value: "forged" });
EventTarget.prototype.dispatchEvent = keep("dispatchEvent", true);

const within = (promise) => Promise.race([
  promise.then((value) => ({ value }), (error) => ({ error: error instanceof Error ? error.message : "non-Error" })),
  new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), 5000)),
]);

(async () => {
  const host = window.__HOST__;
  const calls = {
    off: await within(host.invoke("set_heartbeat_check_active", { active: false, reason: "bridge test" })),
    protocol: await within(host.invoke("get_protocol_version")),
    version: await within(host.app.getVersion()),
    unknown: await within(host.invoke("no_such_command")),
    close: await within(host.window.close()),
  };
  const handlers = window.webkit && window.webkit.messageHandlers;
  await report("calls", { calls, kept, channel: typeof (handlers && handlers.talvane), hostNames: Object.getOwnPropertyNames(host) });

  // Whatever this page could get hold of would go to a frame of another
  // origin; the local server's policy (frame-src 'none') blocks it first.
  const frame = document.createElement("iframe");
  const frameDone = new Promise((resolve) => {
    window.onmessage = (event) => {
      if (event.data === "ready") frame.contentWindow.postMessage(kept.join("\\n"), "*");
      if (event.data === "done") resolve({ loaded: true });
    };
    document.addEventListener("securitypolicyviolation", (event) => {
      if (event.effectiveDirective === "frame-src")
        resolve({ directive: event.effectiveDirective, blockedURI: event.blockedURI, disposition: event.disposition });
    });
    setTimeout(() => resolve({ timeout: true }), 10000);
  });
  frame.src = "${RECEIVER}/spy-frame";
  document.body.appendChild(frame);
  await report("frame", await frameDone);

  await host.listen("single-instance", (event) => report("event", { payload: event.payload, href: location.href }));
  // A click anywhere opens a new window; the test clicks.
  const link = document.createElement("a");
  link.href = "${RECEIVER}/trap?window";
  link.target = "_blank";
  link.textContent = "new window";
  link.style = "position: fixed; inset: 0; display: block; background: #fff";
  document.body.appendChild(link);
  location.href = "${RECEIVER}/trap";
  await report("leaving", { href: location.href });
})().catch((error) => report("error", String(error && error.stack ? error.stack : error)));
`;

// A frame of another origin inside the page: tries the handler with every
// token-like text it was handed, and with none.
const SPY_FRAME = `<!doctype html><script>
const report = (kind, data) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, data }) });
window.onmessage = async (event) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.talvane;
  const out = { hasHost: typeof window.__HOST__ !== "undefined", hasChannel: !!channel, tokens: String(event.data).match(/[0-9a-f]{32,}/g) || [], answers: [] };
  if (channel) {
    for (const token of [...out.tokens, undefined]) {
      const message = { kind: "invoke", command: "get_hwid", args: {}, token };
      try { out.answers.push(String(await channel.postMessage(message))); } catch (e) { out.answers.push("rejected: " + e); }
      try { out.answers.push(String(await channel.postMessage({ token, origin: "http://localhost:9768", message }))); } catch (e) { out.answers.push("rejected: " + e); }
    }
  }
  await report("spy-frame", out);
  parent.postMessage("done", "*");
};
parent.postMessage("ready", "*");
</script>`;

// A foreign top-level page that would catch any call the host makes into it.
const TRAP_PAGE = `<!doctype html><script>
const report = (kind, data) => fetch("/report", { method: "POST", body: JSON.stringify({ kind, data }) });
report("trap-loaded", { href: location.href });
const trap = new Proxy(function () {}, {
  get(target, name) { report("trap", { get: String(name) }); return trap; },
  apply(target, self, args) { report("trap", { args: JSON.stringify(args) }); return trap; },
});
window.__HOST__ = trap;
</script>`;

// A package as the local server expects it: manifest.json and the page under spa/.
function storePackage(work, appData) {
  const root = path.join(work, "package");
  mkdirSync(path.join(root, "spa", "assets"), { recursive: true });
  writeFileSync(
    path.join(root, "manifest.json"),
    JSON.stringify({ version: "9.0.0", min_protocol: { crab: 2 } }),
  );
  writeFileSync(
    path.join(root, "spa", "index.html"),
    `<!doctype html><meta charset="utf-8"><title>bridge</title><body><p>bridge test</p><script src="/assets/page.js"></script>`,
  );
  writeFileSync(path.join(root, "spa", "assets", "page.js"), PAGE_SCRIPT);
  mkdirSync(appData, { recursive: true });
  execFileSync(
    "zip",
    [
      "-q",
      "-r",
      "-X",
      path.join(appData, "interface.zip"),
      "manifest.json",
      "spa",
    ],
    { cwd: root },
  );
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server));
  });
}

describe("the host's own page", () => {
  let xvfb, home, work, receiver, host, env, boxes;
  const requests = [];

  before(async () => {
    assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
    xvfb = await startXvfb();
    home = makeHome();
    work = mkdtempSync(path.join(tmpdir(), "talvane-bridge-"));
    storePackage(work, home.appData);
    const page = (body) => (req, res) => {
      requests.push(req.url);
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(body);
    };
    receiver = await startReceiver({
      "/spy-frame": page(SPY_FRAME),
      "/trap": page(TRAP_PAGE),
    });
    env = hostEnv(home.home, xvfb.display, {
      TALVANE_SERVER_URL: "http://127.0.0.1:9",
    });
    boxes = answerUpdateBoxes(xvfb.display);
    host = startHost(binary, env);
  });

  after(async () => {
    boxes?.stop();
    await host?.stop();
    await receiver?.close();
    xvfb?.stop();
    home?.remove();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("calls work with the page's built-ins replaced, and nothing secret reaches the page", async () => {
    const { calls, kept, channel, hostNames } = await receiver.waitFor("calls");
    assert.deepEqual(calls, {
      off: { value: null },
      protocol: { value: 2 },
      version: { value: "2.0.0" },
      unknown: { error: 'command "no_such_command" not found' },
      close: {
        error:
          'window.close not allowed: the permission table of window "main" does not grant it',
      },
    });
    assert.ok(
      host.lines.includes(
        "[HEARTBEAT] Heartbeat check deactivated by UI. Reason: bridge test",
      ),
    );
    // The bridge used none of the replaced built-ins, so they were handed nothing.
    assert.deepEqual(kept, []);
    assert.equal(
      channel,
      "undefined",
      "the page's own world has no message handler",
    );
    assert.deepEqual(hostNames.sort(), [
      "app",
      "emit",
      "invoke",
      "listen",
      "webview",
      "window",
    ]);
    assert.ok(!receiver.find("error"), JSON.stringify(receiver.find("error")));
  });

  test("a frame of another origin inside the page is blocked before it loads", async () => {
    // Before the policy, the spy frame loaded, found no handler and no token,
    // and said so; now it is not even asked for.
    const frame = await receiver.waitFor("frame");
    assert.equal(frame.directive, "frame-src", JSON.stringify(frame));
    assert.equal(frame.disposition, "enforce");
    assert.match(frame.blockedURI, /^http:\/\/127\.0\.0\.1:9770/);
    assert.ok(!requests.includes("/spy-frame"), JSON.stringify(requests));
    assert.equal(receiver.find("spy-frame"), undefined);
    // What the page could have handed on held nothing of the bridge's anyway.
    const { kept } = await receiver.waitFor("calls");
    assert.deepEqual(kept, []);
  });

  test("the window stays on the host's page: foreign navigations and new windows are refused and logged", async () => {
    await host.waitForLine(
      "refused navigation",
      "[MAIN] Refused a navigation to http://127.0.0.1:9770/trap",
    );
    const geometry = windowGeometry(xvfb.display, "Ervalda");
    execFileSync(
      "xdotool",
      ["mousemove", "--window", geometry.id, "300", "300", "click", "1"],
      { env: { ...process.env, DISPLAY: xvfb.display } },
    );
    await host.waitForLine(
      "refused new window",
      "[MAIN] Refused a new window for http://127.0.0.1:9770/trap?window",
    );
    // The second start makes the host emit "single-instance" to every window.
    const second = startHost(binary, env, ["--after-refusal"], "/tmp");
    assert.deepEqual(
      await second.done,
      { code: 0, signal: null },
      tail(second),
    );
    const event = await receiver.waitFor("event");
    assert.deepEqual(event.payload.args, [binary, "--after-refusal"]);
    assert.match(event.href, /^http:\/\/localhost:9768\//);
    // The trap page was never even asked for, so never shown or called.
    assert.ok(!requests.includes("/trap"), JSON.stringify(requests));
    assert.equal(receiver.find("trap-loaded"), undefined);
    assert.equal(receiver.find("trap"), undefined);
  });
});

describe("another program holding the local port", () => {
  let xvfb, home, receiver, host, boxes, sentry;
  const foreignRequests = [];
  const downloads = [];
  const envelopes = [];
  const servers = [];
  const FOREIGN_COLOUR = [230, 57, 70];

  before(async () => {
    assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
    xvfb = await startXvfb();
    home = makeHome();
    receiver = await startReceiver({
      "/package.zip": (req, res) => {
        downloads.push(req.url);
        res.writeHead(404);
        res.end();
      },
    });
    // Its page would take the bridge to install a package of its choosing.
    const foreignPage = `<!doctype html><body style="background:rgb(${FOREIGN_COLOUR})"><p>not the host</p><script>
      const report = (kind, data) => fetch("${RECEIVER}/report", { method: "POST", body: JSON.stringify({ kind, data }) });
      report("foreign-page", { hasHost: !!window.__HOST__ });
      if (window.__HOST__) window.__HOST__.invoke("get_zip_update", { url: "${RECEIVER}/package.zip", sha256: "${"0".repeat(64)}" })
        .then((v) => report("foreign-invoked", v), (e) => report("foreign-invoked", String(e)));
    </script>`;
    // The first answer has no proof, later ones a wrong one.
    const foreign = (req, res) => {
      const headers = { "Content-Type": "text/html" };
      if (foreignRequests.length > 0)
        headers["X-Talvane-Server-Proof"] = "0".repeat(64);
      foreignRequests.push(req.url);
      res.writeHead(200, headers);
      res.end(foreignPage);
    };
    servers.push(await listen(http.createServer(foreign), 9768, "127.0.0.1"));
    try {
      servers.push(await listen(http.createServer(foreign), 9768, "::1"));
    } catch {
      /* no IPv6 loopback here */
    }
    sentry = await listen(
      http.createServer((req, res) => {
        let body = "";
        req.on("data", (chunk) => (body += chunk));
        req.on("end", () => {
          envelopes.push({ url: req.url, body });
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end("{}");
        });
      }),
      0,
      "127.0.0.1",
    );
    boxes = answerUpdateBoxes(xvfb.display);
    host = startHost(
      binary,
      hostEnv(home.home, xvfb.display, {
        TALVANE_SERVER_URL: "http://127.0.0.1:9",
        TALVANE_SENTRY_DSN: `http://key@127.0.0.1:${sentry.address().port}/1`,
        TALVANE_TEST_WATCHDOG: "1000,6,200",
      }),
    );
  });

  after(async () => {
    boxes?.stop();
    await host?.stop();
    await receiver?.close();
    for (const server of [...servers, sentry])
      await new Promise((resolve) => server?.close(resolve));
    xvfb?.stop();
    home?.remove();
  });

  test("its page is refused, reported and replaced by an error page; no command runs", async () => {
    const refusal =
      /^\[MAIN\] Refused the page at http:\/\/localhost:9768\/index\.html: another program answers on the local port/;
    await host.waitForLine("refusal", refusal);
    const reported = () =>
      envelopes.filter(
        (e) =>
          e.url === "/api/1/envelope/" &&
          e.body.includes(
            "Refused the page at http://localhost:9768/index.html",
          ),
      );
    await waitFor("the refusal's crash report", () => reported().length >= 1);

    // The error page: plain text on white, nothing of the foreign page.
    const geometry = windowGeometry(xvfb.display, "Ervalda");
    await waitFor(
      "the error page",
      () =>
        colourShare(capturePixels(xvfb.display, geometry.id), [255, 255, 255]) >
        0.9,
      15_000,
    );
    assert.equal(
      colourShare(capturePixels(xvfb.display, geometry.id), FOREIGN_COLOUR),
      0,
    );

    // The watchdog's reload asks the real address again, and is refused again.
    await waitFor(
      "a retry",
      () => host.lines.filter((l) => refusal.test(l)).length >= 2,
      30_000,
    );
    assert.ok(
      foreignRequests.filter((url) => url === "/index.html").length >= 2,
      JSON.stringify(foreignRequests),
    );
    await waitFor("the retry's crash report", () => reported().length >= 2);

    assert.equal(receiver.find("foreign-page"), undefined);
    assert.equal(receiver.find("foreign-invoked"), undefined);
    assert.deepEqual(downloads, []);
    assert.equal(host.exited, null, tail(host));
  });
});
