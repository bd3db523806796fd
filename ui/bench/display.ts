// Prints how the information display keeps up in Debian Chromium against the
// local emulators: write-to-screen latency of the four kinds of content, the
// CPU time of one status tick, and the JS heap over a fast-forwarded school
// day. Needs a local-stack build (UI_DIST) and the running stack:
//   (cd ui && npx vite build --mode localstack --outDir /tmp/bench-dist)
//   scripts/firebase-stack start
//   (cd ui && UI_DIST=/tmp/bench-dist npm run bench:display)
//   scripts/firebase-stack stop
// docs/front-end.md shows how to run it beside a test run. It clears the
// page's project (demo-ervalda) and leaves its own data there.
import os from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import {
  collection,
  deleteDoc,
  doc,
  onSnapshot,
  setDoc,
  Timestamp,
  type DocumentData,
  type DocumentReference,
  type Firestore,
} from "firebase/firestore";
import type { BrowserContext, CDPSession, Page } from "playwright-core";
import { clearFirestore, deviceClient } from "../tests/support/emulators";
import {
  DEFAULT_CONFIGURATION,
  lastSchoolDayAt,
  PAGE_PROJECT,
  startPageFixture,
  type PageFixture,
} from "../tests/support/page-fixture";

// The page runs in the school's zone; Node computes its times of day there too.
const SCHOOL_TIME_ZONE = "Europe/Budapest";
process.env.TZ = SCHOOL_TIME_ZONE;

/** Only for the emulator-alone reference; the page reads PAGE_PROJECT. */
const REFERENCE_PROJECT = "demo-bench-display";
const SAMPLES = Number(process.env.BENCH_SAMPLES ?? 50);
const WARM_UP = 5;
const TARGET_P95_MS = 100;
const MARKER_TIMEOUT_MS = 10_000;
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 30);
const STEPPED_TICKS = Number(process.env.BENCH_STEPPED_TICKS ?? 20);
const DAY_CHANGES = 200;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const RUN = Date.now().toString(36);

interface BenchWindow {
  __benchMarker(event: string): void;
}

/**
 * Runs in the page before its scripts: reports "+MARKER" when a marker's text
 * enters the DOM and "-MARKER" when a node holding it leaves.
 */
function reportMarkers(): void {
  const markersIn = (node: Node) =>
    node.textContent?.match(/BENCH-[\w-]+/g) ?? [];
  const report = (event: string) =>
    (window as unknown as BenchWindow).__benchMarker(event);
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "characterData")
        markersIn(record.target).forEach((m) => report(`+${m}`));
      record.addedNodes.forEach((node) =>
        markersIn(node).forEach((m) => report(`+${m}`)),
      );
      record.removedNodes.forEach((node) =>
        markersIn(node).forEach((m) => report(`-${m}`)),
      );
    }
  }).observe(document, { childList: true, characterData: true, subtree: true });
}

/** Node's side of the markers: when each awaited event arrived, on Node's clock. */
class MarkerWatch {
  private readonly waiting = new Map<string, (at: number) => void>();

  arrived(event: string): void {
    const at = performance.now();
    const resolve = this.waiting.get(event);
    if (!resolve) return;
    this.waiting.delete(event);
    resolve(at);
  }

  /** Resolves with the arrival time, or null after the timeout. */
  wait(event: string): Promise<number | null> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(event);
        resolve(null);
      }, MARKER_TIMEOUT_MS);
      this.waiting.set(event, (at) => {
        clearTimeout(timer);
        resolve(at);
      });
    });
  }
}

/** Times one write until its event arrives; null when it never does. */
async function timeWrite(
  markers: MarkerWatch,
  event: string,
  write: () => Promise<void>,
): Promise<number | null> {
  const arrival = markers.wait(event);
  const start = performance.now();
  const written = write();
  const at = await arrival;
  await written;
  return at === null ? null : at - start;
}

function percentile(sorted: number[], fraction: number): number {
  return sorted[Math.max(0, Math.ceil(fraction * sorted.length) - 1)] ?? NaN;
}

function latencyFigures(samples: (number | null)[]): {
  text: string;
  p95: number;
  missed: number;
} {
  const sorted = samples
    .filter((s): s is number => s !== null)
    .sort((a, b) => a - b);
  const p95 = percentile(sorted, 0.95);
  const missed = samples.length - sorted.length;
  const ms = (value: number | undefined) => `${(value ?? NaN).toFixed(1)} ms`;
  return {
    text:
      `p50 ${ms(percentile(sorted, 0.5))}, p95 ${ms(p95)}, max ${ms(sorted.at(-1))},` +
      ` min ${ms(sorted[0])} (${sorted.length} writes${missed ? `, ${missed} never shown` : ""})`,
    p95,
    missed,
  };
}

/** The last school day (Monday to Friday) before today, at a time of day. */

function changeData(marker: string, lesson: number, at: number): DocumentData {
  return {
    lesson,
    subject: marker,
    from: "Kovács Anna",
    to: "Szabó Péter",
    room: "104",
    description: "",
    timestamp: Timestamp.fromMillis(at),
  };
}

function noticeData(title: string, at: number): DocumentData {
  return {
    title,
    description: "A könyvtár ma 14 óráig tart nyitva.",
    priority: 0,
    timestamp: Timestamp.fromMillis(at),
  };
}

interface Display {
  context: BrowserContext;
  page: Page;
  cdp: CDPSession;
  /** Console messages of the page by type, and its uncaught errors. */
  console: Map<string, number>;
  problems: string[];
}

/** A display signed in with the debug credentials, its clock starting at `clockAt`. */
async function openDisplay(
  fixture: PageFixture,
  clockAt: number,
  markers?: MarkerWatch,
): Promise<Display> {
  const context = await fixture.chromium.browser.newContext({
    viewport: { width: 1280, height: 720 },
    timezoneId: SCHOOL_TIME_ZONE,
  });
  await context.clock.install({ time: clockAt });
  const page = await context.newPage();
  const display: Omit<Display, "cdp"> = {
    context,
    page,
    console: new Map(),
    problems: [],
  };
  page.on("console", (message) => {
    const type = message.type();
    display.console.set(type, (display.console.get(type) ?? 0) + 1);
    if (type === "error" || type === "warning")
      display.problems.push(`${type}: ${message.text()}`);
    // playwright-core keeps a handle on every object the page logs; the heap
    // figures must not count them.
    for (const arg of message.args()) void arg.dispose();
  });
  page.on("pageerror", (error) =>
    display.problems.push(`uncaught: ${error.message}`),
  );
  if (markers) {
    await page.exposeFunction("__benchMarker", (event: string) =>
      markers.arrived(event),
    );
    await page.addInitScript(reportMarkers);
  }
  await page.goto(fixture.pageUrl);
  await page.waitForSelector('[data-view="infotainment"]', {
    state: "attached",
    timeout: 30_000,
  });
  await page.waitForSelector("#loading-screen", {
    state: "hidden",
    timeout: 30_000,
  });
  const cdp = await context.newCDPSession(page);
  // Durations in CPU time of the thread, not wall time.
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  return { ...display, cdp };
}

function printProblems(display: Display): void {
  const counts = [...display.console].map(([type, n]) => `${type} ${n}`);
  console.log(`  page console: ${counts.join(", ") || "nothing"}`);
  const distinct = [...new Set(display.problems)];
  for (const problem of distinct.slice(0, 8))
    console.log(`    ${problem.slice(0, 200)}`);
  if (distinct.length > 8)
    console.log(`    ... ${distinct.length - 8} more distinct messages`);
}

function pageNow(page: Page): Promise<number> {
  return page.evaluate(() => Date.now());
}

function clockText(at: number): string {
  return new Date(at).toLocaleString("hu-HU", { timeZone: SCHOOL_TIME_ZONE });
}

async function metrics(cdp: CDPSession): Promise<Record<string, number>> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

function addInto(
  total: Record<string, number>,
  after: Record<string, number>,
  before: Record<string, number>,
): void {
  for (const [name, value] of Object.entries(after))
    total[name] = (total[name] ?? 0) + value - (before[name] ?? 0);
}

const MICROSECONDS = 1e6;

/** CPU-time metrics (seconds under threadTicks) per tick in µs, counts per tick. */
function perTickLine(delta: Record<string, number>, ticks: number): string {
  const us = (name: string) =>
    (((delta[name] ?? 0) / ticks) * MICROSECONDS).toFixed(0);
  const count = (name: string) => ((delta[name] ?? 0) / ticks).toFixed(1);
  return (
    `main thread ${us("ThreadTime")} µs (tasks ${us("TaskDuration")}, ` +
    `script ${us("ScriptDuration")}, style ${us("RecalcStyleDuration")}, ` +
    `layout ${us("LayoutDuration")}), renderer process ${us("ProcessTime")} µs; ` +
    `${count("RecalcStyleCount")} style recalcs, ${count("LayoutCount")} layouts`
  );
}

async function seedTypicalScreen(db: Firestore, at: number): Promise<void> {
  for (const [i, lesson] of [3, 4, 5, 6, 7, 8].entries())
    await setDoc(
      doc(db, "changes", `typical-${i}`),
      changeData(`Matematika ${i}`, lesson, at),
    );
  for (let i = 0; i < 3; i++)
    await setDoc(
      doc(db, "informations", `typical-${i}`),
      noticeData(`Közlemény ${i + 1}`, at),
    );
}

/** Node writer to Node listener on the emulator, without the page. */
async function emulatorAloneLatency(): Promise<(number | null)[]> {
  await clearFirestore(REFERENCE_PROJECT);
  const writer = await deviceClient(REFERENCE_PROJECT, "bench-writer");
  const reader = await deviceClient(REFERENCE_PROJECT, "bench-reader");
  const markers = new MarkerWatch();
  let listening: () => void = () => undefined;
  const firstSnapshot = new Promise<void>((resolve) => (listening = resolve));
  const stop = onSnapshot(collection(reader.db, "changes"), (snapshot) => {
    listening();
    for (const change of snapshot.docChanges())
      markers.arrived(`${change.type}:${change.doc.get("subject")}`);
  });
  await firstSnapshot;
  const samples: (number | null)[] = [];
  for (let i = -WARM_UP; i < SAMPLES; i++) {
    const marker = `BENCH-reference-${RUN}-${i}`;
    const ref = doc(collection(writer.db, "changes"));
    const latency = await timeWrite(markers, `added:${marker}`, () =>
      setDoc(ref, changeData(marker, 8, Date.now())),
    );
    if (i >= 0) samples.push(latency);
  }
  stop();
  await reader.close();
  await writer.close();
  await clearFirestore(REFERENCE_PROJECT);
  return samples;
}

async function measureLatency(fixture: PageFixture): Promise<void> {
  // Lesson 3 on the last school day: the changes below are for lesson 8.
  const lessonThree = lastSchoolDayAt(10, 20);
  const writer = await deviceClient(PAGE_PROJECT, "bench-writer");
  await seedTypicalScreen(writer.db, lessonThree);
  const markers = new MarkerWatch();
  const display = await openDisplay(fixture, lessonThree, markers);
  const expireOn = Timestamp.fromMillis(lessonThree + 6 * HOUR);
  const samples = new Map<string, (number | null)[]>();
  const measure = async (
    label: string,
    i: number,
    event: string,
    write: () => Promise<void>,
  ) => {
    const latency = await timeWrite(markers, event, write);
    if (i < 0) return;
    samples.set(label, [...(samples.get(label) ?? []), latency]);
  };
  for (let i = -WARM_UP; i < SAMPLES; i++) {
    const change = `BENCH-change-${RUN}-${i}`;
    const changeRef = doc(collection(writer.db, "changes"));
    await measure("change added", i, `+${change}`, () =>
      setDoc(changeRef, changeData(change, 8, lessonThree)),
    );
    await measure("change removed", i, `-${change}`, () =>
      deleteDoc(changeRef),
    );
    const notice = `BENCH-notice-${RUN}-${i}`;
    const noticeRef = doc(collection(writer.db, "informations"));
    await measure("notice added", i, `+${notice}`, () =>
      setDoc(noticeRef, noticeData(notice, lessonThree)),
    );
    await measure("notice removed", i, `-${notice}`, () =>
      deleteDoc(noticeRef),
    );
    const live = `BENCH-live-${RUN}-${i}`;
    await measure("store/live set", i, `+${live}`, () =>
      setDoc(doc(writer.db, "store", "live"), { content: live, expireOn }),
    );
    const alert = `BENCH-alert-${RUN}-${i}`;
    await measure("store/overlayalert set", i, `+${alert}`, () =>
      setDoc(doc(writer.db, "store", "overlayalert"), {
        content: alert,
        backgroundColor: "#242424",
        color: "#ffffff",
        icon: "star",
        expireOn,
      }),
    );
  }
  // What the measuring adds: Node asks the page to report, the page reports.
  const hops: (number | null)[] = [];
  for (let i = 0; i < SAMPLES; i++) {
    const hop = `+BENCH-hop-${RUN}-${i}`;
    hops.push(
      await timeWrite(markers, hop, () =>
        display.page.evaluate((event) => {
          (window as unknown as BenchWindow).__benchMarker(event);
        }, hop),
      ),
    );
  }
  const reference = await emulatorAloneLatency();

  console.log(
    `\n1. Write-to-screen latency: from just before a Firestore write in Node` +
      ` until the text is in the page's DOM (a MutationObserver reports through` +
      ` an exposed binding; both ends on Node's performance.now()); page clock` +
      ` at ${clockText(lessonThree)} (lesson 3), 6 changes and 3 notices` +
      ` already shown, ${WARM_UP} warm-up writes of each kind not counted`,
  );
  for (const [label, values] of samples) {
    const { text, p95, missed } = latencyFigures(values);
    const met = missed === 0 && p95 < TARGET_P95_MS;
    console.log(
      `  ${label.padEnd(28)} ${text}: p95 < ${TARGET_P95_MS} ms ${met ? "met" : "NOT MET"}`,
    );
  }
  console.log("  for reference:");
  console.log(
    `  ${"emulator alone (Node->Node)".padEnd(28)} ${latencyFigures(reference).text}`,
  );
  console.log(
    `  ${"measuring hop (upper bound)".padEnd(28)} ${latencyFigures(hops).text}`,
  );
  printProblems(display);

  await display.context.close();
  await deleteDoc(doc(writer.db, "store", "live"));
  await deleteDoc(doc(writer.db, "store", "overlayalert"));
  await writer.close();
}

async function measureTick(fixture: PageFixture): Promise<void> {
  const lessonThree = lastSchoolDayAt(10, 20);
  const display = await openDisplay(fixture, lessonThree);
  const { page, cdp } = display;
  await sleep(3000);

  // A: the idle display with its clock running in real time.
  const idleStart = await metrics(cdp);
  const clockStart = await pageNow(page);
  await sleep(IDLE_SECONDS * 1000);
  const idleEnd = await metrics(cdp);
  const clockEnd = await pageNow(page);
  const idleTicks = Math.round((clockEnd - clockStart) / 1000);
  const idle: Record<string, number> = {};
  addInto(idle, idleEnd, idleStart);

  // B: the clock paused; a one-second step fires exactly one tick, a zero
  // step fires nothing. Each is followed by a real second, so the frames the
  // tick causes are counted; the difference is the tick's own cost.
  await page.clock.pauseAt((await pageNow(page)) + 1000);
  const ticked: Record<string, number> = {};
  const control: Record<string, number> = {};
  for (let i = 0; i < STEPPED_TICKS; i++) {
    for (const [step, total] of [
      [1000, ticked],
      [0, control],
    ] as const) {
      const before = await metrics(cdp);
      await page.clock.runFor(step);
      await sleep(1000);
      addInto(total, await metrics(cdp), before);
    }
  }
  const tickOnly: Record<string, number> = {};
  addInto(tickOnly, ticked, control);
  const statusText = await page.locator(".status-text").textContent();

  console.log(
    `\n2. CPU time of one status tick (CDP Performance.getMetrics, threadTicks;` +
      ` page clock in lesson 3, status bar counting down: "${statusText}")`,
  );
  console.log(
    `  A. idle display, ${idleTicks} ticks in ${IDLE_SECONDS} s, everything` +
      ` the page did divided by the ticks (includes the fake clock's timer,` +
      ` at most 10 wake-ups a second):\n     ${perTickLine(idle, idleTicks)}`,
  );
  console.log(
    `  B. clock paused, ${STEPPED_TICKS} one-tick steps minus ${STEPPED_TICKS}` +
      ` empty steps, each followed by 1 s:\n     ${perTickLine(tickOnly, STEPPED_TICKS)}`,
  );
  console.log(
    `     (the empty steps alone: ${perTickLine(control, STEPPED_TICKS)})`,
  );
  printProblems(display);
  await display.context.close();
}

interface HeapReading {
  clock: number;
  used: number;
  nodes: number;
  listeners: number;
}

async function readHeap(display: Display): Promise<HeapReading> {
  const { page, cdp } = display;
  // V8 keeps logged objects while an inspector is attached; a screen has none.
  await cdp.send("Runtime.discardConsoleEntries");
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const counts = await metrics(cdp);
  return {
    clock: await pageNow(page),
    used: usedSize,
    nodes: counts["Nodes"] ?? NaN,
    listeners: counts["JSEventListeners"] ?? NaN,
  };
}

interface HeapSnapshot {
  snapshot: { meta: { node_fields: string[]; node_types: [string[]] } };
  nodes: number[];
  strings: string[];
}

type HeapKinds = Map<string, { count: number; size: number }>;

/** Count and self size per kind of object ("type name") in a heap snapshot. */
async function heapKinds(cdp: CDPSession): Promise<HeapKinds> {
  const chunks: string[] = [];
  const collect = ({ chunk }: { chunk: string }) => void chunks.push(chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", collect);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", collect);
  const { snapshot, nodes, strings } = JSON.parse(
    chunks.join(""),
  ) as HeapSnapshot;
  const fields = snapshot.meta.node_fields;
  const typeNames = snapshot.meta.node_types[0];
  const [type, name, size] = ["type", "name", "self_size"].map((field) =>
    fields.indexOf(field),
  ) as [number, number, number];
  const kinds: HeapKinds = new Map();
  for (let i = 0; i < nodes.length; i += fields.length) {
    const typeName = typeNames[nodes[i + type]!] ?? "?";
    // Strings and compiled code are told apart by type only.
    const kind = /string|code|number/.test(typeName)
      ? typeName
      : `${typeName} ${strings[nodes[i + name]!]?.slice(0, 60)}`;
    const entry = kinds.get(kind) ?? { count: 0, size: 0 };
    entry.count++;
    entry.size += nodes[i + size]!;
    kinds.set(kind, entry);
  }
  return kinds;
}

function largestGrowth(before: HeapKinds, after: HeapKinds): string[] {
  const kinds = new Set([...before.keys(), ...after.keys()]);
  return [...kinds]
    .map((kind) => ({
      kind,
      size: (after.get(kind)?.size ?? 0) - (before.get(kind)?.size ?? 0),
      count: (after.get(kind)?.count ?? 0) - (before.get(kind)?.count ?? 0),
    }))
    .sort((a, b) => b.size - a.size)
    .slice(0, 8)
    .map(
      ({ kind, size, count }) =>
        `${(size / 1024).toFixed(0).padStart(6)} KiB ${String(count).padStart(6)}x ${kind}`,
    );
}

function heapText(reading: HeapReading): string {
  return (
    `${(reading.used / 1024 / 1024).toFixed(2)} MiB JS heap, ` +
    `${reading.nodes} DOM nodes, ${reading.listeners} event listeners` +
    ` (page clock ${clockText(reading.clock)})`
  );
}

function growthText(from: HeapReading, to: HeapReading): string {
  const bytes = to.used - from.used;
  const nodes = to.nodes - from.nodes;
  return (
    `${bytes >= 0 ? "+" : ""}${(bytes / 1024).toFixed(0)} KiB` +
    ` (${((bytes / from.used) * 100).toFixed(1)} %), DOM nodes` +
    ` ${nodes >= 0 ? "+" : ""}${nodes}`
  );
}

// Firestore's WebChannel drops a stream that has received nothing for 45 s,
// by the page's clock: the day advances in shorter steps, each followed by a
// write that the page must show.
const DAY_STEP_MS = 40_000;

async function measureDay(fixture: PageFixture): Promise<void> {
  await clearFirestore(PAGE_PROJECT);
  await fixture.setConfiguration(DEFAULT_CONFIGURATION);
  const writer = await deviceClient(PAGE_PROJECT, "bench-writer");
  const markers = new MarkerWatch();
  const sixAm = lastSchoolDayAt(6, 0);
  const eightAm = sixAm + 2 * HOUR;
  const onePm = sixAm + 7 * HOUR;
  const sixPm = sixAm + 12 * HOUR;
  const display = await openDisplay(fixture, sixAm, markers);
  const { page } = display;
  const probeRef = doc(writer.db, "informations", "bench-probe");
  const probeLatencies: number[] = [];
  let probes = 0;
  let probesLost = 0;
  // One notice rewritten after every step: once it shows, the listener has
  // delivered everything written before it.
  const probe = async (at: number) => {
    const marker = `BENCH-probe-${RUN}-${probes++}`;
    const latency = await timeWrite(markers, `+${marker}`, () =>
      setDoc(probeRef, noticeData(marker, at)),
    );
    if (latency === null) probesLost++;
    else probeLatencies.push(latency);
  };
  const changeEvery = (sixPm - eightAm) / DAY_CHANGES;
  const written: DocumentReference[] = [];
  let removed = 0;
  /** Steps the page clock to `until`, writing the changes due on the way. */
  const runDay = async (until: number) => {
    for (
      let now = await pageNow(page);
      now < until;
      now = await pageNow(page)
    ) {
      await page.clock.runFor(Math.min(DAY_STEP_MS, until - now));
      const at = await pageNow(page);
      while (
        written.length < DAY_CHANGES &&
        eightAm + (written.length + 1) * changeEvery <= at
      ) {
        const i = written.length;
        const ref = doc(collection(writer.db, "changes"));
        await setDoc(ref, changeData(`BENCH-day-${RUN}-${i}`, (i % 8) + 1, at));
        written.push(ref);
        if (i % 4 === 3) {
          await deleteDoc(written[i - 2]!);
          removed++;
        }
      }
      await probe(at);
    }
  };

  const dayStarted = performance.now();
  await runDay(eightAm);
  const atEight = await readHeap(display);
  const kindsAtEight = await heapKinds(display.cdp);
  await runDay(onePm);
  const atOne = await readHeap(display);
  await runDay(sixPm);
  const atSix = await readHeap(display);
  const dayMs = performance.now() - dayStarted;

  // Deleting an already removed change does nothing.
  for (const ref of written) await deleteDoc(ref);
  await probe(await pageNow(page));
  const afterRemoval = await readHeap(display);
  const kindsAfterRemoval = await heapKinds(display.cdp);

  probeLatencies.sort((a, b) => a - b);
  console.log(
    `\n3. JS heap over a fast-forwarded school day: page clock installed at` +
      ` ${clockText(sixAm)}, advanced by page.clock.runFor in steps of at` +
      ` most ${DAY_STEP_MS / 1000} s, each followed by a probe notice write;` +
      ` readings after CDP HeapProfiler.collectGarbage (twice) by` +
      ` Runtime.getHeapUsage and Performance.getMetrics`,
  );
  console.log(`  at 8:00:  ${heapText(atEight)}`);
  console.log(
    `  at 18:00: ${heapText(atSix)}\n` +
      `            ${written.length} changes written (lessons 1 to 8, one` +
      ` every ${changeEvery / MINUTE} min of page time), ${removed} of them` +
      ` removed later; ${(dayMs / 1000).toFixed(0)} s of real time`,
  );
  console.log(
    `  difference 8:00 -> 18:00: ${growthText(atEight, atSix)}: ` +
      (atSix.used > atEight.used ? "it grew" : "it did not grow"),
  );
  // Code compiled as the day's paths get hot shows in the morning; a leak
  // would go on growing in the afternoon too.
  console.log(
    `  by halves: 8:00 -> 13:00 ${growthText(atEight, atOne)};` +
      ` 13:00 -> 18:00 ${growthText(atOne, atSix)}`,
  );
  console.log(
    `  after removing the remaining changes: ${heapText(afterRemoval)};` +
      ` against 8:00 ${growthText(atEight, afterRemoval)}`,
  );
  console.log(
    `  largest growth by kind of object, heap snapshots at 8:00 and after the` +
      ` removal (the page's own class names are minified):`,
  );
  for (const line of largestGrowth(kindsAtEight, kindsAfterRemoval))
    console.log(`    ${line}`);
  console.log(
    `  listener through the day: ${probes - probesLost} of ${probes} probe` +
      ` notices shown within ${MARKER_TIMEOUT_MS / 1000} s (p50` +
      ` ${percentile(probeLatencies, 0.5).toFixed(1)} ms, p95` +
      ` ${percentile(probeLatencies, 0.95).toFixed(1)} ms, max` +
      ` ${(probeLatencies.at(-1) ?? NaN).toFixed(1)} ms after the write)`,
  );
  printProblems(display);
  await display.context.close();
  await writer.close();
}

async function main(): Promise<void> {
  const fixture = await startPageFixture();
  try {
    console.log(
      `Chromium ${fixture.chromium.browser.version()}, ${os.cpus().length} cores` +
        ` (${os.cpus()[0]?.model ?? "unknown"}), Node ${process.version},` +
        ` load average ${os
          .loadavg()
          .map((n) => n.toFixed(2))
          .join(" ")}`,
    );
    await measureLatency(fixture);
    await measureTick(fixture);
    await measureDay(fixture);
    console.log(
      `\nload average at the end ${os
        .loadavg()
        .map((n) => n.toFixed(2))
        .join(" ")}`,
    );
  } finally {
    await fixture.close();
  }
}

await main();
