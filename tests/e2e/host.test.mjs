// The host in its real WebKitGTK window under Xvfb: no package, no reachable
// management server, so the embedded front end (here, the test page) is shown.
// "localhost" resolves to both loopback addresses, IPv4 first.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  hostEnv,
  makeHome,
  screenshot,
  startHost,
  startHostResolvingBoth,
  startReceiver,
  startXvfb,
  waitFor,
  windowGeometry,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const artifacts =
  process.env.TALVANE_E2E_ARTIFACTS || path.resolve("e2e-artifacts");

let xvfb, home, receiver, host, env, boxes;

before(async () => {
  assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
  mkdirSync(artifacts, { recursive: true });
  xvfb = await startXvfb();
  home = makeHome();
  receiver = await startReceiver();
  env = hostEnv(home.home, xvfb.display, {
    TALVANE_SERVER_URL: "http://127.0.0.1:9",
    TALVANE_TEST_WATCHDOG: "1000,4,200",
  });
  boxes = answerUpdateBoxes(xvfb.display);
  host = startHostResolvingBoth(binary, env, home.home, { ipv4First: true });
});

after(async () => {
  boxes?.stop();
  await host?.stop();
  await receiver?.close();
  xvfb?.stop();
  home?.remove();
});

test("opens the local interface address served from the embedded front end", async () => {
  const loaded = await receiver.waitFor("loaded", (d) => d.loads === 1);
  assert.equal(loaded.href, "http://localhost:9768/index.html");
  assert.equal(loaded.hasHost, true);
  assert.ok(
    host.lines.includes("[MAIN] Protocol version dynamically read as 2"),
  );
  assert.ok(!host.lines.includes("[MAIN] Loading interface from ZIP..."));
  // One server holds both addresses and answers there with the same proof.
  assert.ok(
    !host.lines.some((l) => l.includes("FAILED to start")),
    host.lines.join("\n"),
  );
  const proofs = [];
  for (const origin of ["http://127.0.0.1:9768", "http://[::1]:9768"]) {
    const response = await fetch(`${origin}/index.html`);
    assert.equal(response.status, 200, origin);
    assert.match(await response.text(), /<script/);
    proofs.push(response.headers.get("x-talvane-server-proof"));
    const policy = response.headers.get("content-security-policy");
    for (const directive of [
      "script-src 'self'",
      "style-src 'self'",
      "frame-src 'none'",
      "frame-ancestors 'none'",
    ])
      assert.ok(policy.includes(directive), `${origin}: ${policy}`);
    assert.equal(response.headers.get("x-frame-options"), "DENY");
    assert.equal(response.headers.get("x-content-type-options"), "nosniff");
  }
  assert.match(proofs[0], /^[0-9a-f]{64}$/);
  assert.equal(proofs[1], proofs[0]);
  // A page of another name rebound to our address (DNS rebinding) reads nothing.
  const rebound = await new Promise((resolve, reject) =>
    http
      .get(
        {
          host: "127.0.0.1",
          port: 9768,
          path: "/index.html",
          headers: { Host: "rebound.example:9768" },
        },
        (response) => {
          let body = "";
          response.on("data", (chunk) => (body += chunk));
          response.on("end", () =>
            resolve({ status: response.statusCode, body }),
          );
        },
      )
      .on("error", reject),
  );
  assert.equal(rebound.status, 421);
  assert.doesNotMatch(rebound.body, /<script/);
  // The unreachable management server was reported in one box, then the start went on.
  assert.equal(boxes.count(), 1);
  assert.ok(
    host.lines.some((l) =>
      l.startsWith(
        "[UPDATE - SPA] An error occured, please report this to the developer: ",
      ),
    ),
  );
});

test("the page invokes the host commands through the bridge", async () => {
  const results = await receiver.waitFor("results");
  assert.equal(results.protocol, 2);
  assert.match(results.hwid[0], /^[0-9a-f]{64}$/);
  assert.equal(results.hwid[1], results.hwid[0]);
  assert.equal(results.isDev, false);
  assert.equal(results.heartbeat, true);
  assert.equal(results.off, null);
  assert.ok(
    host.lines.includes(
      "[HEARTBEAT] Heartbeat check deactivated by UI. Reason: e2e off",
    ),
  );
  assert.ok(
    host.lines.includes(
      "[HEARTBEAT] Heartbeat check activated by UI. Reason: e2e on",
    ),
  );
  assert.equal(results.unknown, 'command "no_such_command" not found');
  assert.match(
    results.badArgs,
    /invalid args "active" for command "set_heartbeat_check_active"/,
  );
  assert.equal(
    results.close,
    'window.close not allowed: the permission table of window "main" does not grant it',
  );
  assert.equal(results.frozen, true);
  assert.equal(results.version, "2.0.0");
  assert.equal(results.title, "Ervalda");
  // No window manager runs here: full screen still covers the screen.
  assert.equal(results.fullscreenOn, true);
  assert.deepEqual(results.fullSize, { width: 1920, height: 1080 });
  assert.equal(results.fullscreenOff, false);
  assert.equal(results.cursorOverText, "none");
});

test("a page of another origin cannot even load inside ours, and our page's world has no channel", async () => {
  // The local server's policy (frame-src 'none') blocks the foreign frame
  // before it is asked for, so it gets neither a bridge nor the channel.
  const frame = await receiver.waitFor("frame");
  assert.equal(frame.violation?.directive, "frame-src", JSON.stringify(frame));
  assert.equal(frame.violation.disposition, "enforce");
  assert.match(frame.violation.blockedURI, /^http:\/\/127\.0\.0\.1:9770/);
  assert.ok(
    !receiver.requests.some((r) => r.startsWith("GET /frame")),
    JSON.stringify(receiver.requests),
  );
  // Nothing in the page's own world can post to the host, token or not.
  assert.equal(frame.channel, "undefined");
});

test("the window is 1280x720 and titled Ervalda", async () => {
  await receiver.waitFor("results");
  const geometry = await waitFor(
    "window back to its size",
    () => {
      const g = windowGeometry(xvfb.display, "Ervalda");
      return g.width === 1280 && g.height === 720 ? g : null;
    },
    10_000,
  );
  const shot = screenshot(
    xvfb.display,
    geometry.id,
    path.join(artifacts, "host-window.png"),
  );
  assert.deepEqual(shot, { width: 1280, height: 720 });
});

test("a second instance hands over its arguments and exits", async () => {
  await receiver.waitFor("listening");
  // Async: the box answerer must keep running while the second start shows its own box.
  const second = startHost(binary, env, ["--hello", "wörld"], "/tmp");
  const exited = await Promise.race([
    second.done,
    new Promise((r) => setTimeout(() => r(null), 30_000)),
  ]);
  assert.deepEqual(exited, { code: 0, signal: null }, second.errors.join("\n"));
  const expected = `talvane, ["${binary}", "--hello", "wörld"], /tmp`;
  await host.waitForLine("second-instance log line", expected);
  const payload = await receiver.waitFor("single-instance");
  assert.deepEqual(payload, {
    args: [binary, "--hello", "wörld"],
    cwd: "/tmp",
  });
  assert.equal(host.exited, null, "the first instance keeps running");
});

test("a page that stops its heartbeats is reloaded by the watchdog", async () => {
  await receiver.waitFor("results");
  await receiver.waitFor("loaded", (d) => d.loads === 2, 30_000);
  assert.ok(
    host.lines.some((l) =>
      /^\[HEARTBEAT\] UI freeze detected! Last heartbeat was \d+ seconds ago\. Triggering reload\.\.\.$/.test(
        l,
      ),
    ),
  );
  assert.ok(!receiver.find("error"), JSON.stringify(receiver.find("error")));
});
