// The real window recovers by itself: from a page whose script never returns,
// and from a page process killed outright. Crash reports go to a local receiver.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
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
const THRESHOLD_S = 4;
const FREEZE_REPORT = "[HEARTBEAT] Reload due to UI not responding";
const CRASH_LINE = "[MAIN] The page process crashed; reloading.";

let xvfb, home, receiver, host, boxes;
let nextMode = null; // a mode for the page's next question only
const envelopes = []; // { message, level } of every crash report received

// The page asks what to do on every load and every second: beat, unless told otherwise once.
function planRoute(req, res) {
  const mode = nextMode ?? "beat";
  nextMode = null;
  res.writeHead(200, {
    "Content-Type": "application/json",
    "Access-Control-Allow-Origin": "*",
  });
  res.end(JSON.stringify({ mode }));
}

// A crash-report envelope: a header line, an item header line, the event.
function envelopeRoute(req, res) {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const event = JSON.parse(body.split("\n")[2]);
    envelopes.push({ message: event.message?.formatted, level: event.level });
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ id: event.event_id }));
  });
}

const reportsOf = (message) => envelopes.filter((e) => e.message === message);

// The first report of `kind` after position `from` of the receiver's list, and its position.
function reportAfter(kind, from, timeoutMs) {
  return waitFor(
    `report "${kind}" after #${from}`,
    () => {
      const index = receiver.reports.findIndex(
        (r, i) => i >= from && r.kind === kind,
      );
      return index >= 0 ? { index, data: receiver.reports[index].data } : null;
    },
    timeoutMs,
    20,
  );
}

// The host's page processes: its descendants named WebKitWebProcess.
function pageProcesses(rootPid) {
  const children = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      /* gone meanwhile */
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      if (names.get(child).startsWith("WebKitWebProces")) found.push(child);
      walk(child);
    }
  };
  walk(rootPid);
  return found;
}

before(async () => {
  assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
  xvfb = await startXvfb();
  home = makeHome();
  receiver = await startReceiver({
    "/plan": planRoute,
    "/api/1/envelope/": envelopeRoute,
  });
  boxes = answerUpdateBoxes(xvfb.display);
  host = startHost(
    binary,
    hostEnv(home.home, xvfb.display, {
      TALVANE_SERVER_URL: "http://127.0.0.1:9",
      TALVANE_TEST_WATCHDOG: `1000,${THRESHOLD_S},200`,
      TALVANE_SENTRY_DSN: `http://publickey@127.0.0.1:${RECEIVER_PORT}/1`,
    }),
  );
  await receiver.waitFor("alive", () => true, 60_000);
});

after(async () => {
  boxes?.stop();
  await host?.stop();
  await receiver?.close();
  xvfb?.stop();
  home?.remove();
});

test("a page stuck in a script loop is back within the threshold and a few seconds, 5 times in a row", async () => {
  const seconds = [];
  for (let round = 1; round <= 5; round++) {
    nextMode = "freeze";
    const frozen = await reportAfter(
      "freezing",
      receiver.reports.length,
      10_000,
    );
    const start = Date.now();
    const alive = await reportAfter(
      "alive",
      frozen.index + 1,
      (THRESHOLD_S + 6) * 1000,
    ).catch((error) => {
      throw new Error(`round ${round}: ${error.message}\n${tail(host)}`);
    });
    seconds.push((Date.now() - start) / 1000);
    assert.ok(
      receiver.reports
        .slice(frozen.index, alive.index)
        .some((r) => r.kind === "loaded"),
      "a new page load",
    );
    // One report per freeze, however many steps it took.
    await waitFor(
      `report of freeze ${round}`,
      () => reportsOf(FREEZE_REPORT).length === round,
      5_000,
    );
    // The stuck process does not live on beside the new one.
    await waitFor(
      "a single page process",
      () => pageProcesses(host.proc.pid).length === 1,
      5_000,
    );
  }
  console.log(`recovery from a stuck page, seconds: ${seconds.join(", ")}`);
  // A few quiet watchdog checks later, still one report per freeze.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(reportsOf(FREEZE_REPORT).length, 5);
  assert.ok(reportsOf(FREEZE_REPORT).every((e) => e.level === "info"));
  const detected = host.lines.filter((l) =>
    /^\[HEARTBEAT\] UI freeze detected! Last heartbeat was \d+ seconds ago\. Triggering reload\.\.\.$/.test(
      l,
    ),
  );
  assert.ok(detected.length >= 5, tail(host));
  assert.ok(
    host.lines.includes(
      "[HEARTBEAT] Still no heartbeat after the reload. Restarting the page process...",
    ) ||
      host.lines.some((l) => l.includes("is not responding. Restarting it...")),
    tail(host),
  );
});

test("a page that tries to leave for about:blank and stops is reloaded at its home address", async () => {
  nextMode = "leave";
  const left = await reportAfter("leaving", receiver.reports.length, 10_000);
  // The window never leaves: the navigation is refused, the silent page reloaded.
  await host.waitForLine(
    "the refused navigation",
    "[MAIN] Refused a navigation to about:blank",
    5_000,
  );
  const back = await reportAfter(
    "loaded",
    left.index + 1,
    (THRESHOLD_S + 6) * 1000,
  );
  assert.equal(back.data.href, "http://localhost:9768/index.html");
  await reportAfter("alive", back.index + 1, 5_000);
});

test("a killed page process is replaced by a fresh page within 3 s, reported once each time", async () => {
  const seconds = [];
  for (let kill = 1; kill <= 2; kill++) {
    const [pid] = await waitFor(
      "the page process",
      () => {
        const found = pageProcesses(host.proc.pid);
        return found.length === 1 ? found : null;
      },
      5_000,
    );
    const from = receiver.reports.length;
    process.kill(pid, "SIGKILL");
    const start = Date.now();
    await reportAfter("loaded", from, 3_000).catch((error) => {
      throw new Error(`kill ${kill}: ${error.message}\n${tail(host)}`);
    });
    seconds.push((Date.now() - start) / 1000);
    await reportAfter("alive", from, 5_000);
    await waitFor(
      `report of crash ${kill}`,
      () => reportsOf(CRASH_LINE).length === kill,
      5_000,
    );
    assert.equal(host.lines.filter((l) => l === CRASH_LINE).length, kill);
  }
  console.log(
    `recovery from a killed page process, seconds: ${seconds.join(", ")}`,
  );
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual(reportsOf(CRASH_LINE), [
    { message: CRASH_LINE, level: "error" },
    { message: CRASH_LINE, level: "error" },
  ]);
});
