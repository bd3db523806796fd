// Helpers for the host's end-to-end tests: a private X server, the host
// process with a throw-away home, and a receiver for what the test page reports.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";

export const RECEIVER_PORT = 9770;
// The host's log line once the display has mounted.
export const MOUNTED =
  "[HEARTBEAT] Heartbeat check activated by UI. Reason: infotainment_load";
// Notice cards of the light theme (ui/src/Infotainment.svelte), by priority.
export const NOTICE_COLOURS = { 1: [253, 242, 195], 2: [248, 210, 206] };

// An Etc/GMT zone (whole hours, known to glibc and to Chromium's ICU) in which
// it is now `hour` o'clock, so that the display shows its school day (the demo
// timetable runs 8:15 to 15:35) whatever the hour here. On a Saturday or
// Sunday there it shows no school day.
export function schoolMorningZone(hour, now = new Date()) {
  let offset = hour - now.getUTCHours();
  if (offset < -12) offset += 24;
  if (offset > 14) offset -= 24;
  if (offset === 0) return "Etc/GMT";
  // Etc/GMT names carry the sign the other way round: Etc/GMT+7 is UTC-7.
  return offset > 0 ? `Etc/GMT-${offset}` : `Etc/GMT+${-offset}`;
}

export async function waitFor(
  what,
  predicate,
  timeoutMs = 30_000,
  intervalMs = 100,
) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// A private X server on a free display. Its stop is a SIGTERM, on which it
// removes its lock file and socket (a SIGKILL leaves them behind in /tmp, and
// every later run then skips that display); a SIGKILL follows if it lingers.
export async function startXvfb({ firstDisplay = 90, displays = 100 } = {}) {
  for (
    let display = firstDisplay + Math.floor(Math.random() * displays);
    ;
    display++
  ) {
    if (
      existsSync(`/tmp/.X11-unix/X${display}`) ||
      existsSync(`/tmp/.X${display}-lock`)
    )
      continue;
    const xvfb = startProcess(
      "Xvfb",
      [`:${display}`, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
      process.env,
      undefined,
      "Xvfb",
    );
    await waitFor(
      "Xvfb",
      () => {
        if (xvfb.exited) throw new Error(`Xvfb exited:\n${tail(xvfb)}`);
        return existsSync(`/tmp/.X11-unix/X${display}`);
      },
      10_000,
    );
    return { display: `:${display}`, process: xvfb, stop: xvfb.stop };
  }
}

function signalGroup(proc, signal) {
  try {
    process.kill(-proc.pid, signal);
  } catch {
    /* already gone */
  }
}

// The /proc/<pid>/stat of every process: its name, parent, session and CPU ticks.
export function processStats() {
  const stats = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = text.lastIndexOf(")");
      const fields = text.slice(close + 2).split(" ");
      stats.push({
        pid: Number(name),
        comm: text.slice(text.indexOf("(") + 1, close),
        ppid: Number(fields[1]),
        session: Number(fields[3]),
        ticks: Number(fields[11]) + Number(fields[12]),
      });
    } catch {
      /* it ended meanwhile */
    }
  }
  return stats;
}

export function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), "talvane-e2e-"));
  return {
    home,
    appData: path.join(home, ".config", "hu.velmorin.talvane"),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

export function hostEnv(home, display, extra = {}) {
  const env = { ...process.env, HOME: home, DISPLAY: display, ...extra };
  for (const name of [
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_DATA_HOME",
    "WAYLAND_DISPLAY",
    "TALVANE_SETTINGS",
  ])
    if (!(name in extra)) delete env[name];
  for (const name of Object.keys(env))
    if (name.startsWith("TALVANE_") && !(name in extra)) delete env[name];
  return env;
}

// The host's log lines of a package fetched, installed and served at start, in order.
export function assertInstalledAtStart(lines) {
  const order = [
    "[ZIPDIST] Initiating update check...",
    "[UPDATE - SPA] Got a response from the update endpoint.",
    "[UPDATE - SPA] Update successful.",
    "[ZIPDIST] Current protocol version is compatible with the interface package.",
    "[MAIN] Loading interface from ZIP...",
    "[ZIPHTTP] File found and served: spa/index.html",
  ];
  const positions = order.map((line) => lines.indexOf(line));
  assert.ok(
    positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])),
    `${JSON.stringify(positions)}\n${lines.join("\n")}`,
  );
}

// Starts a command in a session and process group of its own; collects its
// output lines, and in `lineTimes` when each line of `lines` came (Date.now()).
// `keepLines` bounds what is kept of each stream, for hours-long runs: the
// older half goes when it is reached.
export function startProcess(
  command,
  args,
  env,
  cwd = undefined,
  name = path.basename(command),
  { keepLines = Infinity } = {},
) {
  const proc = spawn(command, args, {
    env,
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const started = {
    proc,
    name,
    lines: [],
    lineTimes: [],
    errors: [],
    exited: null,
  };
  const collect = (stream, into, times, echo) => {
    let buffer = "";
    stream.on("data", (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf("\n")) >= 0) {
        into.push(buffer.slice(0, newline));
        times?.push(Date.now());
        if (process.env.E2E_VERBOSE)
          echo(`[${name}] ${buffer.slice(0, newline)}\n`);
        buffer = buffer.slice(newline + 1);
      }
      if (into.length > keepLines) {
        const drop = into.length - Math.floor(keepLines / 2);
        into.splice(0, drop);
        times?.splice(0, drop);
      }
    });
  };
  collect(proc.stdout, started.lines, started.lineTimes, (s) =>
    process.stdout.write(s),
  );
  collect(proc.stderr, started.errors, null, (s) => process.stderr.write(s));
  started.done = new Promise((resolve) =>
    proc.on("exit", (code, signal) =>
      resolve((started.exited = { code, signal })),
    ),
  );
  started.stop = async () => {
    if (started.exited) return;
    signalGroup(proc, "SIGTERM");
    const timer = setTimeout(() => signalGroup(proc, "SIGKILL"), 5000);
    await started.done;
    clearTimeout(timer);
    // Children that outlive the leader go with it: those in its group, and
    // those that left the group but not the session (crash handlers, zygotes).
    signalGroup(proc, "SIGKILL");
    for (const { pid, session } of processStats())
      if (session === proc.pid && pid !== proc.pid)
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          /* already gone */
        }
  };
  started.waitForLine = (what, match, timeoutMs = 30_000) =>
    waitFor(
      what,
      () =>
        started.lines.find((line) =>
          typeof match === "string" ? line === match : match.test(line),
        ),
      timeoutMs,
    );
  return started;
}

// Starts the host; collects its output lines.
export function startHost(binary, env, args = [], cwd = undefined) {
  return startProcess(binary, args, env, cwd, "host");
}

// Starts the host in a private mount namespace (root only) where "localhost"
// resolves to both ::1 and 127.0.0.1, IPv4 first or IPv6 first as a test
// /etc/gai.conf orders them. `dir` receives the two files.
export function startHostResolvingBoth(binary, env, dir, { ipv4First }) {
  const hosts = path.join(dir, "hosts");
  const gai = path.join(dir, "gai.conf");
  writeFileSync(hosts, "::1 localhost\n127.0.0.1 localhost\n");
  writeFileSync(gai, ipv4First ? "precedence ::ffff:0:0/96 100\n" : "");
  const script =
    'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/gai.conf && shift 2 && exec "$@"';
  return startProcess(
    "unshare",
    ["-m", "sh", "-c", script, "sh", hosts, gai, binary],
    env,
    undefined,
    "host",
  );
}

// The last lines a process wrote, for a failure report.
export function tail(started, count = 40) {
  return [
    ...started.lines.slice(-count),
    ...started.errors.slice(-count).map((line) => `(stderr) ${line}`),
  ].join("\n");
}

// A test body that, when it fails, first prints the last lines of each process
// `processes()` names ({ label: started }).
export const logsOnFailure = (processes, body) => async () => {
  try {
    await body();
  } catch (error) {
    for (const [label, started] of Object.entries(processes()))
      if (started) console.error(`--- ${label} (last lines)\n${tail(started)}`);
    throw error;
  }
};

// Receives the test page's reports and records every request; also serves a
// page of a foreign origin.
export async function startReceiver(extraRoutes = {}) {
  const reports = [];
  const requests = []; // "METHOD /path?query" of every request, in order
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const url = new URL(req.url, "http://127.0.0.1");
    if (extraRoutes[url.pathname]) return extraRoutes[url.pathname](req, res);
    if (url.pathname === "/report" && req.method === "POST") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        try {
          reports.push(JSON.parse(body));
        } catch {
          reports.push({ kind: "unparsable", data: body });
        }
        res.writeHead(204, { "Access-Control-Allow-Origin": "*" });
        res.end();
      });
      return;
    }
    if (url.pathname === "/frame") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(FOREIGN_FRAME);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(RECEIVER_PORT, "127.0.0.1", resolve);
  });
  return {
    reports,
    requests,
    find: (kind, predicate = () => true) =>
      reports.find((r) => r.kind === kind && predicate(r.data)),
    waitFor: (kind, predicate = () => true, timeoutMs = 30_000) =>
      waitFor(
        `report "${kind}"`,
        () => reports.find((r) => r.kind === kind && predicate(r.data)),
        timeoutMs,
      ).then((r) => r.data),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const FOREIGN_FRAME = `<!doctype html><script>
(async () => {
  const out = { hasHost: typeof window.__HOST__ !== "undefined" };
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvane;
  out.hasChannel = !!channel;
  if (channel) {
    try { out.direct = await channel.postMessage({ kind: "invoke", command: "get_hwid", args: {} }); }
    catch (e) { out.direct = "rejected: " + e; }
  }
  fetch("/report", { method: "POST", body: JSON.stringify({ kind: "frame", data: out }) });
})();
</script>`;

// Answers every "Update failure" box the host shows, the way a person would:
// focus it and press Enter. Counts the boxes it saw.
export function answerUpdateBoxes(display) {
  const seen = new Set();
  const timer = setInterval(() => {
    let ids = [];
    try {
      ids = execFileSync("xdotool", ["search", "--name", "^Update failure$"], {
        env: { ...process.env, DISPLAY: display },
        encoding: "utf8",
      })
        .split("\n")
        .filter(Boolean);
    } catch {
      return; // none open
    }
    for (const id of ids) {
      seen.add(id);
      try {
        execFileSync(
          "xdotool",
          ["windowfocus", "--sync", id, "key", "Return"],
          { env: { ...process.env, DISPLAY: display }, timeout: 5000 },
        );
      } catch {
        /* it may have closed meanwhile */
      }
    }
  }, 250);
  return { count: () => seen.size, stop: () => clearInterval(timer) };
}

export function windowGeometry(display, title) {
  const text = execFileSync("xwininfo", ["-display", display, "-name", title], {
    encoding: "utf8",
  });
  const number = (label) =>
    Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)[1]);
  return {
    id: /Window id: (0x[0-9a-f]+)/.exec(text)[1],
    width: number("Width"),
    height: number("Height"),
  };
}

export function screenshot(display, windowId, file) {
  execFileSync("import", ["-display", display, "-window", windowId, file]);
  const size = execFileSync("identify", ["-format", "%w %h", file], {
    encoding: "utf8",
  })
    .split(" ")
    .map(Number);
  return { width: size[0], height: size[1] };
}

// The window's pixels, 8-bit RGB, straight from the X server.
export function capturePixels(display, windowId) {
  return pixelsOfPpm(
    execFileSync(
      "import",
      ["-display", display, "-window", windowId, "-depth", "8", "ppm:-"],
      { maxBuffer: 64 * 1024 * 1024 },
    ),
  );
}

// The pixels of an image file (a screenshot), 8-bit RGB.
export function pixelsOf(file) {
  return pixelsOfPpm(
    execFileSync("convert", [file, "-depth", "8", "ppm:-"], {
      maxBuffer: 64 * 1024 * 1024,
    }),
  );
}

function pixelsOfPpm(ppm) {
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(
    ppm.subarray(0, 64).toString("latin1"),
  );
  if (!header) throw new Error("import did not write an 8-bit PPM image");
  const [width, height] = [Number(header[1]), Number(header[2])];
  const rgb = ppm.subarray(header[0].length);
  if (rgb.length !== width * height * 3)
    throw new Error(
      `import wrote ${rgb.length} bytes for ${width}x${height} pixels`,
    );
  return { width, height, rgb };
}

// The share (0..1) of pixels within `tolerance` of `colour` ([r, g, b]) in every channel.
export function colourShare(pixels, colour, tolerance = 6) {
  const { rgb } = pixels;
  let matching = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3)
    if (
      Math.abs(rgb[i] - colour[0]) <= tolerance &&
      Math.abs(rgb[i + 1] - colour[1]) <= tolerance &&
      Math.abs(rgb[i + 2] - colour[2]) <= tolerance
    )
      matching++;
  return matching / (rgb.length / 3);
}

// The device id the host derives from a machine id text: its SHA-256 in hex.
export function deviceIdOf(machineId) {
  return createHash("sha256").update(machineId.trim()).digest("hex");
}

// Starts the host in a private mount namespace (root only) whose
// /etc/machine-id holds `machineId`, so the host has another device id.
export function startHostWithMachineId(binary, env, dir, machineId) {
  const file = path.join(dir, "machine-id");
  writeFileSync(file, `${machineId}\n`);
  return startProcess(
    "unshare",
    [
      "-m",
      "sh",
      "-c",
      'mount --bind "$1" /etc/machine-id && shift && exec "$@"',
      "sh",
      file,
      binary,
    ],
    env,
    undefined,
    "host",
  );
}

// Packs a built front end as an interface package, as scripts/package-ui
// does, with the given version in its manifest.
export function packInterface(dist, out, version, protocol = 2) {
  const stage = mkdtempSync(path.join(tmpdir(), "talvane-pack-"));
  try {
    cpSync(dist, path.join(stage, "spa"), { recursive: true });
    writeFileSync(
      path.join(stage, "manifest.json"),
      `${JSON.stringify({ version, min_protocol: { crab: protocol } })}\n`,
    );
    mkdirSync(path.dirname(out), { recursive: true });
    rmSync(out, { force: true });
    execFileSync("zip", ["-q", "-r", "-X", out, "manifest.json", "spa"], {
      cwd: stage,
    });
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
}

const STATIC_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// Serves a folder on a loopback port; paths outside it are refused.
export async function serveDirectory(dir) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    let name;
    try {
      name = decodeURIComponent(new URL(req.url, "http://x").pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const file = path.normalize(
      path.join(root, name === "/" ? "index.html" : name),
    );
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res
      .writeHead(200, {
        "Content-Type":
          STATIC_TYPES[path.extname(file)] ?? "application/octet-stream",
      })
      .end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// Debian's Chromium through the front end's playwright-core; never a downloaded browser.
export async function launchChromium(root) {
  const executablePath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
  assert.ok(existsSync(executablePath), `${executablePath} is missing`);
  const { chromium } = await import(
    path.join(root, "ui", "node_modules", "playwright-core", "index.mjs")
  );
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Presses keys in a window, the way a person at its keyboard would.
export function pressKeys(display, windowId, ...keys) {
  execFileSync("xdotool", ["windowfocus", "--sync", windowId, "key", ...keys], {
    env: { ...process.env, DISPLAY: display },
    timeout: 5000,
  });
}

// Types text into a window's focused field.
export function typeText(display, windowId, text) {
  execFileSync(
    "xdotool",
    ["windowfocus", "--sync", windowId, "type", "--delay", "20", text],
    { env: { ...process.env, DISPLAY: display }, timeout: 15_000 },
  );
}

// The text that tesseract reads from an image; `options` are its own (e.g. --psm).
export function readText(file, options = []) {
  return execFileSync("tesseract", [file, "-", ...options], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "ignore"],
    timeout: 60_000,
  });
}

// Text without accents, in lower case: OCR reads Hungarian accents unreliably.
export const plainText = (text) =>
  text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

// The lines tesseract reads from an image, each with its text and box; sparse
// text (--psm 11) finds the few words of a form on a dark picture.
export function readLines(file, options = ["--psm", "11"]) {
  const tsv = readText(file, [...options, "tsv"]);
  const lines = new Map();
  for (const row of tsv.split("\n").slice(1)) {
    const cells = row.split("\t");
    if (cells.length < 12 || cells[0] !== "5" || !cells[11].trim()) continue;
    const [left, top, width, height] = cells.slice(6, 10).map(Number);
    const key = cells.slice(1, 5).join(".");
    const line = lines.get(key);
    if (!line) {
      lines.set(key, {
        text: cells[11],
        left,
        top,
        right: left + width,
        bottom: top + height,
      });
      continue;
    }
    line.text += ` ${cells[11]}`;
    line.left = Math.min(line.left, left);
    line.top = Math.min(line.top, top);
    line.right = Math.max(line.right, left + width);
    line.bottom = Math.max(line.bottom, top + height);
  }
  return [...lines.values()];
}

// Clicks a point of a window, the way a person with a mouse would.
export function clickAt(display, windowId, x, y) {
  execFileSync(
    "xdotool",
    [
      "mousemove",
      "--window",
      windowId,
      "--sync",
      String(x),
      String(y),
      "click",
      "1",
    ],
    { env: { ...process.env, DISPLAY: display }, timeout: 5000 },
  );
}

// The box around the pixels within `tolerance` of `colour` ([r, g, b]), or null.
export function colourBox(pixels, colour, tolerance = 6) {
  const { width, rgb } = pixels;
  let box = null;
  for (let i = 0, p = 0; i + 2 < rgb.length; i += 3, p++) {
    if (
      Math.abs(rgb[i] - colour[0]) > tolerance ||
      Math.abs(rgb[i + 1] - colour[1]) > tolerance ||
      Math.abs(rgb[i + 2] - colour[2]) > tolerance
    )
      continue;
    const [x, y] = [p % width, Math.floor(p / width)];
    if (!box) box = { left: x, top: y, right: x, bottom: y };
    box.left = Math.min(box.left, x);
    box.right = Math.max(box.right, x);
    box.top = Math.min(box.top, y);
    box.bottom = Math.max(box.bottom, y);
  }
  return box;
}

// Moves the pointer over a point of a window without clicking.
export function movePointer(display, windowId, x, y) {
  execFileSync(
    "xdotool",
    ["mousemove", "--window", windowId, "--sync", String(x), String(y)],
    { env: { ...process.env, DISPLAY: display }, timeout: 5000 },
  );
}

// Clicks where the pointer is.
export function clickPointer(display) {
  execFileSync("xdotool", ["click", "1"], {
    env: { ...process.env, DISPLAY: display },
    timeout: 5000,
  });
}
