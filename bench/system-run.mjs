// The body of bench/system: the host and Debian's Chromium in kiosk mode, one
// after the other in the same run, showing the same package from the same
// local server code on http://localhost:9768 under one Xvfb screen. Prints
// figures; judges nothing.
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  MOUNTED,
  NOTICE_COLOURS,
  processStats,
  schoolMorningZone,
  startProcess,
  startXvfb,
  tail,
  waitFor,
} from "../tests/e2e/lib.mjs";
import {
  localFirestore,
  localStackHostEnv,
  packageInterface,
  run,
  seedDemo,
  startFirebaseStack,
  startManagementServer,
} from "../tests/e2e/localstack.mjs";
import { connectX, countColour } from "./system-x11.mjs";

const root = path.resolve(import.meta.dirname, "..");
const { chromium: playwright } = await import(
  path.join(root, "ui", "node_modules", "playwright-core", "index.mjs")
);

const { values: options } = parseArgs({
  options: {
    "settle-minutes": { type: "string", default: "10" },
    "soak-minutes": { type: "string", default: "60" },
    writes: { type: "string", default: "30" },
    reps: { type: "string", default: "3" },
    host: { type: "string", default: "/tmp/snap/talvane" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
    "serve-package": {
      type: "string",
      default: path.join(root, "build-bench", "bench_serve_package"),
    },
    // NAME=VALUE for the host only, e.g. a WebKit rendering setting to compare.
    "host-env": { type: "string", multiple: true, default: [] },
    "ui-dist": {
      type: "string",
      default: path.join(root, "tmp", "ui-e2e-dist"),
    },
    // The display only animates during the school day (the status bar's
    // countdown and progress bar), so both browsers run in a zone where the
    // local time is 9 o'clock, whatever the hour here. On a Saturday or
    // Sunday there (the display then shows no school day) the run says so.
    "time-zone": { type: "string", default: schoolMorningZone(9) },
  },
});

function localTimeIn(zone, when = new Date()) {
  return new Intl.DateTimeFormat("en-GB", {
    timeZone: zone,
    weekday: "long",
    hour: "2-digit",
    minute: "2-digit",
  }).format(when);
}

const number = (name, low, high) => {
  const value = Number(options[name]);
  if (!Number.isFinite(value) || value < low || value > high)
    throw new Error(
      `--${name} must be ${low} to ${high}, not ${options[name]}`,
    );
  return value;
};
const hostExtraEnv = Object.fromEntries(
  options["host-env"].map((pair) => {
    const match = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(pair);
    if (!match) throw new Error(`--host-env wants NAME=VALUE, not ${pair}`);
    return [match[1], match[2]];
  }),
);
const settleMs = number("settle-minutes", 0, 600) * 60_000;
const soakMs = number("soak-minutes", 0, 600) * 60_000;
const writeCount = Math.round(number("writes", 1, 10_000));
const reps = Math.round(number("reps", 1, 100));
for (const [name, file] of [
  ["host", options.host],
  ["chromium", options.chromium],
  ["serve-package", options["serve-package"]],
  ["ui-dist", path.join(options["ui-dist"], "index.html")],
])
  if (!existsSync(file)) throw new Error(`--${name}: ${file} is missing`);

const PAGE_URL = "http://localhost:9768/index.html";
const DEVTOOLS_PORT = 9229;
// The toggled notice: priority 0 (white) and 2 (red) in turn.
const TOGGLED = "informations/demo-info-3";
// A strip inside the left padding of the notices column, clear of text.
const STRIP = { x: 70, y: 0, width: 8, height: 1080 };
const CLOCK_TICK = 100; // sysconf(_SC_CLK_TCK) on Linux
const WRITE_TIMEOUT_MS = 30_000;
// Output lines kept of each process: enough for a failure report, bounded over an hour's soak.
const KEEP_LINES = 20_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const log = (text) =>
  console.error(`[${new Date().toISOString().slice(11, 19)}] ${text}`);

// The leader, its descendants and everything else in its session (a process
// that detached from its parent, as crash handlers do, keeps the session).
function treeOf(leader, stats = processStats()) {
  const members = new Set([leader]);
  for (let grown = true; grown;) {
    grown = false;
    for (const s of stats)
      if (
        !members.has(s.pid) &&
        (members.has(s.ppid) || s.session === leader)
      ) {
        members.add(s.pid);
        grown = true;
      }
  }
  return stats.filter((s) => members.has(s.pid));
}

function pssKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return Number(/^Pss:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// PSS of the whole tree in MB, and the processes by name.
function treeMemory(leader) {
  const members = treeOf(leader);
  const byName = {};
  let total = 0;
  for (const s of members) {
    const kb = pssKb(s.pid);
    total += kb;
    byName[s.comm] = (byName[s.comm] ?? 0) + kb;
  }
  return { mb: total / 1024, count: members.length, byName };
}

// CPU ticks of the whole tree, and by process name.
function treeTicks(leader) {
  const byName = {};
  let total = 0;
  for (const s of treeOf(leader)) {
    total += s.ticks;
    byName[s.comm] = (byName[s.comm] ?? 0) + s.ticks;
  }
  return { total, byName };
}

// --- Firestore ------------------------------------------------------------------
const firestore = localFirestore();
const setPriority = (priority) =>
  firestore.write(TOGGLED, { priority }, { merge: true });

// --- the screen -----------------------------------------------------------------
let x11;
async function stripCounts() {
  const pixels = await x11.getImage(
    STRIP.x,
    STRIP.y,
    STRIP.width,
    STRIP.height,
  );
  return {
    p1: countColour(pixels, NOTICE_COLOURS[1]),
    p2: countColour(pixels, NOTICE_COLOURS[2]),
  };
}
async function blankScreen() {
  const { p1, p2 } = await stripCounts();
  return p1 < 50 && p2 < 50;
}

// --- the stack --------------------------------------------------------------------
const work = mkdtempSync(path.join(tmpdir(), "talvane-bench-system-"));
const running = new Set();
let xvfb, stack;

async function cleanup() {
  for (const p of running) await p.stop();
  x11?.close();
  await xvfb?.stop();
  try {
    await stack?.stop();
  } catch (error) {
    log(error.message);
  }
  rmSync(work, { recursive: true, force: true });
}
process.on("SIGINT", () => cleanup().then(() => process.exit(130)));
process.on("SIGTERM", () => cleanup().then(() => process.exit(143)));

// The host's settings for the local stack, in the run's time zone.
const hostEnvironment = (home) => ({
  ...localStackHostEnv(home, xvfb.display),
  TZ: options["time-zone"],
});

const hostHome = path.join(work, "host-home");
const chromiumProfile = path.join(work, "chromium-profile");
const serverHome = path.join(work, "server-home");

// One start of a browser up to the display on screen. Returns the running
// process with its times (ms from exec): `point` (host: the mounted log line,
// Chromium: the display's DOM element) and `screen` (both notice colours in the strip).
async function startHost() {
  const startedAt = Date.now();
  const host = startProcess(
    options.host,
    [],
    { ...hostEnvironment(hostHome), ...hostExtraEnv },
    undefined,
    "host",
    { keepLines: KEEP_LINES },
  );
  running.add(host);
  const screenAt = await waitFor(
    "the host's display on screen",
    async () => {
      if (host.exited) throw new Error(`the host exited:\n${tail(host)}`);
      const { p1, p2 } = await stripCounts();
      return p1 > 100 && p2 > 100 ? Date.now() : 0;
    },
    90_000,
    5,
  );
  const mountedAt = await waitFor(
    "the mounted log line",
    () => host.lineTimes[host.lines.indexOf(MOUNTED)],
    30_000,
    50,
  );
  return {
    proc: host,
    pid: host.proc.pid,
    point: mountedAt - startedAt,
    screen: screenAt - startedAt,
  };
}

async function startChromium() {
  const args = [
    "--kiosk",
    `--user-data-dir=${chromiumProfile}`,
    `--remote-debugging-port=${DEVTOOLS_PORT}`,
    "--remote-debugging-address=127.0.0.1",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
    // Chromium refuses to run as root with its sandbox.
    ...(process.getuid() === 0 ? ["--no-sandbox"] : []),
    PAGE_URL,
  ];
  const env = hostEnvironment(path.join(work, "chromium-home"));
  const startedAt = Date.now();
  const browser = startProcess(
    options.chromium,
    args,
    env,
    undefined,
    "chromium",
    {
      keepLines: KEEP_LINES,
    },
  );
  running.add(browser);
  // The DOM check runs beside the screen check; either may finish first.
  const domPoint = (async () => {
    const cdp = await waitFor(
      "Chromium's DevTools endpoint",
      () =>
        playwright
          .connectOverCDP(`http://127.0.0.1:${DEVTOOLS_PORT}`, {
            timeout: 2000,
          })
          .catch(() => null),
      60_000,
      50,
    );
    const page = await waitFor(
      "the kiosk page",
      () =>
        cdp
          .contexts()
          .flatMap((c) => c.pages())
          .find((p) => p.url().startsWith(PAGE_URL)),
      60_000,
      20,
    );
    const alreadyThere = await page
      .$("main[data-view=infotainment]")
      .then(Boolean)
      .catch(() => false);
    await page.waitForSelector("main[data-view=infotainment]", {
      timeout: 90_000,
    });
    return { cdp, page, at: Date.now(), late: alreadyThere };
  })();
  // Awaited below; a failure of the screen check first must not leave it unhandled.
  domPoint.catch(() => {});
  const screenAt = await waitFor(
    "Chromium's display on screen",
    async () => {
      if (browser.exited) throw new Error(`Chromium exited:\n${tail(browser)}`);
      const { p1, p2 } = await stripCounts();
      return p1 > 100 && p2 > 100 ? Date.now() : 0;
    },
    90_000,
    5,
  );
  const dom = await domPoint;
  browser.cdp = dom.cdp;
  browser.page = dom.page;
  if (dom.late)
    log("warning: the display's element was there before DevTools could look");
  return {
    proc: browser,
    pid: browser.proc.pid,
    point: dom.at - startedAt,
    screen: screenAt - startedAt,
    pointLate: dom.late,
  };
}

// ≥1 s apart with jitter, so the writes do not lock to the display's 1 s tick.
async function measureWrites(started, count, page) {
  const before = await stripCounts();
  const single = before.p2; // one red notice card in the strip
  if (single < 100)
    throw new Error(`no red notice card in the strip (${single} px)`);
  if (page)
    await page.evaluate(() => {
      window.__benchDom = [];
      const count = () =>
        document.querySelectorAll(".item.type-informations.priority-2").length;
      let last = count();
      new MutationObserver(() => {
        const now = count();
        if (now !== last)
          window.__benchDom.push({ at: Date.now(), count: now });
        last = now;
      }).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
      });
    });
  const screen = [];
  const dom = [];
  const missed = { count: 0 };
  let priority = 0;
  for (let i = 0; i < count; i++) {
    priority = priority === 2 ? 0 : 2;
    const red = priority === 2;
    const writtenAt = Date.now();
    await setPriority(priority);
    const shownAt = await waitFor(
      `write ${i + 1} on screen`,
      async () => {
        if (started.proc.exited) throw new Error(`${started.proc.name} exited`);
        const { p2 } = await stripCounts();
        return (red ? p2 > single * 1.5 : p2 < single * 1.5) ? Date.now() : 0;
      },
      WRITE_TIMEOUT_MS,
      2,
    ).catch(() => null);
    // A write not shown in time counts as the time-out: the percentiles stay honest.
    screen.push(shownAt ? shownAt - writtenAt : WRITE_TIMEOUT_MS);
    if (!shownAt) missed.count++;
    if (process.env.BENCH_VERBOSE)
      log(`    write ${i + 1}: ${screen.at(-1)} ms`);
    if (page) {
      const changes = await page.evaluate(() => window.__benchDom.splice(0));
      const hit = changes.find((c) => c.count === (red ? 2 : 1));
      if (hit) dom.push(hit.at - writtenAt);
    }
    await sleep(1000 + Math.random() * 500);
  }
  if (priority === 2) {
    await setPriority(0);
    await waitFor(
      "the notice white again",
      async () => (await stripCounts()).p2 < single * 1.5,
      10_000,
    );
  }
  return { screen, dom, missed: missed.count };
}

// A write every 10 s and the tree's PSS every 30 s; the slope in MB per hour.
async function soak(started, minutes) {
  const samples = [];
  const startedAt = Date.now();
  let priority = 0;
  let nextSample = startedAt;
  let nextWrite = startedAt;
  while (Date.now() - startedAt < minutes) {
    if (started.proc.exited)
      throw new Error(`${started.proc.name} exited during the soak`);
    if (Date.now() >= nextWrite) {
      priority = priority === 2 ? 0 : 2;
      await setPriority(priority);
      nextWrite += 10_000;
    }
    if (Date.now() >= nextSample) {
      samples.push({
        hours: (Date.now() - startedAt) / 3_600_000,
        mb: treeMemory(started.pid).mb,
      });
      nextSample += 30_000;
    }
    await sleep(Math.max(0, Math.min(nextWrite, nextSample) - Date.now()));
  }
  samples.push({
    hours: (Date.now() - startedAt) / 3_600_000,
    mb: treeMemory(started.pid).mb,
  });
  if (priority === 2) await setPriority(0);
  return {
    slope: slope(samples),
    first: samples[0].mb,
    last: samples.at(-1).mb,
    samples,
  };
}

function slope(samples) {
  const n = samples.length;
  if (n < 2) return NaN;
  const mx = samples.reduce((s, p) => s + p.hours, 0) / n;
  const my = samples.reduce((s, p) => s + p.mb, 0) / n;
  let sxy = 0,
    sxx = 0;
  for (const p of samples) {
    sxy += (p.hours - mx) * (p.mb - my);
    sxx += (p.hours - mx) ** 2;
  }
  return sxy / sxx;
}

const percentile = (values, p) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[
    Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)
  ];
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length / 2;
  if (!sorted.length) return NaN;
  return sorted.length % 2
    ? sorted[Math.floor(middle)]
    : (sorted[middle - 1] + sorted[middle]) / 2;
};

// --- the run ------------------------------------------------------------------------
const results = { host: [], chromium: [] };
let serverProc;
try {
  const loadBefore = readFileSync("/proc/loadavg", "utf8")
    .split(" ")
    .slice(0, 3)
    .join(" ");
  const startedLocal = localTimeIn(options["time-zone"]);
  log(`both browsers run in ${options["time-zone"]}: ${startedLocal} there`);
  if (/^(Saturday|Sunday)/.test(startedLocal))
    log("no school day there: the display rests; pass --time-zone");
  log("starting the Firebase emulators");
  stack = startFirebaseStack(work);
  const packageFile = path.join(work, "packages", "interface-bench.zip");
  await packageInterface(options["ui-dist"], packageFile);
  running.add(await startManagementServer(packageFile, "*"));

  // Xvfb without authorisation; only this network namespace's processes see it anyway.
  xvfb = await startXvfb({ firstDisplay: 300, displays: 200 });
  x11 = await connectX(xvfb.display);

  const failure = await stack.started;
  if (failure) throw failure;
  await seedDemo();
  await setPriority(0);
  log("stack up and seeded");

  // Warm-up starts, not counted: the host installs the package (after this it
  // is present at every start), Chromium makes its profile. Both keep their
  // caches from here on, so every counted start is a warm-cache cold start.
  const browsers = {
    host: { start: startHost },
    chromium: {
      start: async () => {
        if (!serverProc) {
          // The host's own server code serves the host's installed package.
          const dir = path.join(serverHome, "hu.velmorin.talvane");
          mkdirSync(dir, { recursive: true });
          copyFileSync(
            path.join(
              hostHome,
              ".config",
              "hu.velmorin.talvane",
              "interface.zip",
            ),
            path.join(dir, "interface.zip"),
          );
          const binary = path.join(work, "bench_serve_package");
          copyFileSync(options["serve-package"], binary);
          serverProc = startProcess(
            binary,
            ["9768"],
            { ...process.env, XDG_CONFIG_HOME: serverHome },
            undefined,
            "package server",
          );
          running.add(serverProc);
          await waitFor(
            "the package server",
            () =>
              fetch(PAGE_URL, { signal: AbortSignal.timeout(1000) }).then(
                (r) => r.ok,
                () => false,
              ),
            10_000,
          );
        }
        return startChromium();
      },
    },
  };
  for (const name of ["host", "chromium"]) {
    log(`warm-up start: ${name}`);
    const started = await browsers[name].start();
    await sleep(3000);
    await started.proc.stop();
    running.delete(started.proc);
  }
  // The package server runs only during Chromium's turns: the host has the port otherwise.
  const stopServer = async () => {
    if (!serverProc) return;
    await serverProc.stop();
    running.delete(serverProc);
    serverProc = undefined;
  };
  await stopServer();

  for (let rep = 1; rep <= reps; rep++) {
    for (const name of ["host", "chromium"]) {
      await waitFor("a blank screen", blankScreen, 10_000);
      await sleep(2000); // the previous tree's exit settles
      log(`rep ${rep}/${reps}: ${name}: cold start`);
      const started = await browsers[name].start();
      const result = {
        rep,
        point: started.point,
        screen: started.screen,
        pointLate: started.pointLate,
      };
      log(
        `  display on screen after ${started.screen} ms; settling ${settleMs / 60_000} min`,
      );
      const ticks0 = treeTicks(started.pid);
      const t0 = Date.now();
      await sleep(settleMs);
      const ticks1 = treeTicks(started.pid);
      const seconds = (Date.now() - t0) / 1000;
      const share = (ticks) => (ticks / CLOCK_TICK / seconds) * 100;
      result.cpu = share(ticks1.total - ticks0.total);
      result.cpuByName = Object.fromEntries(
        Object.entries(ticks1.byName).map(([comm, t]) => [
          comm,
          share(t - (ticks0.byName[comm] ?? 0)),
        ]),
      );
      const memory = treeMemory(started.pid);
      result.pss = memory.mb;
      result.processes = memory.count;
      result.byName = memory.byName;
      if (serverProc) result.serverPss = treeMemory(serverProc.proc.pid).mb;
      log(
        `  PSS ${memory.mb.toFixed(1)} MB over ${memory.count} processes, CPU ${result.cpu.toFixed(2)} %; ${writeCount} writes`,
      );
      const writes = await measureWrites(
        started,
        writeCount,
        started.proc.page,
      );
      result.writes = writes;
      if (rep === reps && soakMs > 0) {
        log(`  soak: ${soakMs / 60_000} min, a write every 10 s`);
        result.soak = await soak(started, soakMs);
      }
      if (started.proc.cdp) await started.proc.cdp.close().catch(() => {});
      await started.proc.stop();
      running.delete(started.proc);
      if (name === "chromium") await stopServer();
      results[name].push(result);
    }
  }

  // --- the table ------------------------------------------------------------------------
  const f = (v, digits = 0) => (Number.isFinite(v) ? v.toFixed(digits) : "-");
  const all = (name, pick) => results[name].map(pick).flat();
  const hostPss = median(all("host", (r) => r.pss));
  const chromiumPss = median(all("chromium", (r) => r.pss));
  const hostCpu = median(all("host", (r) => r.cpu));
  const chromiumCpu = median(all("chromium", (r) => r.cpu));
  const hostStart = median(all("host", (r) => r.screen));
  const chromiumStart = median(all("chromium", (r) => r.screen));
  const hostWrites = all("host", (r) => r.writes.screen);
  const chromiumWrites = all("chromium", (r) => r.writes.screen);
  const chromiumDom = all("chromium", (r) => r.writes.dom);
  const hostSoak = results.host.at(-1).soak;
  const chromiumSoak = results.chromium.at(-1).soak;
  const verdict = (ok) => (ok ? "met" : "MISSED");

  console.log(
    `\nHost ${options.host} vs ${(await run(options.chromium, ["--version"], {}, 10_000).catch(() => "chromium")).trim()} --kiosk`,
  );
  console.log(
    `Xvfb 1920x1080x24, ${reps} interleaved repetitions, settle ${settleMs / 60_000} min, ` +
      `${writeCount} writes per start, soak ${soakMs / 60_000} min (last repetition); ` +
      `load average before: ${loadBefore}; ${new Date().toISOString()}; ` +
      `time zone ${options["time-zone"]} (${startedLocal} at the start)` +
      (options["host-env"].length
        ? `; host environment: ${options["host-env"].join(" ")}`
        : ""),
  );
  console.log("\nPer start:");
  const row = (...cells) =>
    console.log(
      cells.map((c, i) => String(c).padStart(i < 2 ? 9 : 12)).join(" "),
    );
  row(
    "browser",
    "rep",
    "point ms",
    "screen ms",
    "PSS MB",
    "procs",
    "CPU %",
    "w p50 ms",
    "w p95 ms",
  );
  for (const name of ["host", "chromium"])
    for (const r of results[name])
      row(
        name,
        r.rep,
        f(r.point) + (r.pointLate ? "*" : ""),
        f(r.screen),
        f(r.pss, 1),
        r.processes,
        f(r.cpu, 2),
        f(median(r.writes.screen), 1),
        f(percentile(r.writes.screen, 95), 1),
      );
  console.log(
    "point: host = the mounted log line, Chromium = main[data-view=infotainment] in the DOM; " +
      "screen = both notice colours drawn (X GetImage of an 8x1080 strip every ~5 ms)",
  );
  for (const name of ["host", "chromium"])
    console.log(
      `PSS by process (${name}, last start): ` +
        Object.entries(results[name].at(-1).byName)
          .map(([comm, kb]) => `${comm} ${(kb / 1024).toFixed(1)}`)
          .join(", "),
    );
  for (const name of ["host", "chromium"])
    console.log(
      `CPU % by process (${name}, last start): ` +
        Object.entries(results[name].at(-1).cpuByName)
          .map(([comm, share]) => `${comm} ${share.toFixed(2)}`)
          .join(", "),
    );
  const serverPss = results.chromium
    .map((r) => r.serverPss)
    .filter(Number.isFinite);
  if (serverPss.length)
    console.log(
      `package server for Chromium (not in Chromium's figure): PSS ${f(median(serverPss), 1)} MB`,
    );

  console.log("\nSummary (medians over the starts; writes pooled):");
  const line = (what, h, c, target, ok) =>
    console.log(
      `${what.padEnd(34)} ${h.padStart(12)} ${c.padStart(12)}   ` +
        (target ? `${target} -> ${verdict(ok)}` : ""),
    );
  console.log(
    `${"".padEnd(34)} ${"host".padStart(12)} ${"chromium".padStart(12)}   target`,
  );
  line(
    "cold start to screen, ms",
    f(hostStart),
    f(chromiumStart),
    "host <= chromium",
    hostStart <= chromiumStart,
  );
  line(
    `PSS after ${settleMs / 60_000} min, MB`,
    f(hostPss, 1),
    f(chromiumPss, 1),
    `host <= 0.8x chromium (ratio ${f(hostPss / chromiumPss, 2)})`,
    hostPss <= 0.8 * chromiumPss,
  );
  line(
    `CPU over ${settleMs / 60_000} min, % of a core`,
    f(hostCpu, 2),
    f(chromiumCpu, 2),
    "host <= 1 %",
    hostCpu <= 1,
  );
  line(
    `write to screen p50, ms (n=${hostWrites.length}/${chromiumWrites.length})`,
    f(median(hostWrites), 1),
    f(median(chromiumWrites), 1),
    "",
    true,
  );
  line(
    "write to screen p95, ms",
    f(percentile(hostWrites, 95), 1),
    f(percentile(chromiumWrites, 95), 1),
    "host < 100 ms",
    percentile(hostWrites, 95) < 100,
  );
  console.log(
    `Chromium write to DOM p50/p95, ms: ${f(median(chromiumDom), 1)} / ${f(percentile(chromiumDom, 95), 1)} (n=${chromiumDom.length})`,
  );
  if (hostSoak && chromiumSoak)
    line(
      `growth over ${soakMs / 60_000} min soak, MB/h`,
      f(hostSoak.slope, 1),
      f(chromiumSoak.slope, 1),
      `host < 5 MB/h (host ${f(hostSoak.first, 1)} -> ${f(hostSoak.last, 1)} MB)`,
      hostSoak.slope < 5,
    );
  for (const [name, soaked] of [
    ["host", hostSoak],
    ["chromium", chromiumSoak],
  ])
    if (soaked)
      console.log(
        `soak PSS samples (${name}, MB, every 30 s): ` +
          soaked.samples.map((p) => p.mb.toFixed(1)).join(" "),
      );
} catch (error) {
  console.error(`bench/system: ${error.stack ?? error}`);
  for (const p of running)
    console.error(`--- ${p.name} (last lines)\n${tail(p)}`);
  process.exitCode = 1;
} finally {
  await cleanup();
}
