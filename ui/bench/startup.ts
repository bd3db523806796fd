// Prints the size of the built JavaScript and the time from page load to the
// view mounting against the local emulators. Needs a local-stack build and the
// running stack:
//   scripts/build-ui && scripts/firebase-stack start
//   (cd ui && npm run bench); scripts/firebase-stack stop
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { DIST, hostStandIn, watchViewMount } from "../tests/support/browser";
import { startPageFixture } from "../tests/support/page-fixture";

const RUNS = Number(process.env.BENCH_RUNS ?? 7);

/** What the page loads at start (index.html's scripts and preloads) and what it loads later. */
function printBundleSizes(): void {
  const assets = join(DIST, "assets");
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  const atStart = new Set(
    [...html.matchAll(/(?:src|href)="\.?\/assets\/([^"]+\.js)"/g)].map(
      (m) => m[1],
    ),
  );
  const sizes = { start: [0, 0], later: [0, 0] };
  for (const name of readdirSync(assets).filter((n) => n.endsWith(".js"))) {
    const content = readFileSync(join(assets, name));
    const group = atStart.has(name) ? sizes.start : sizes.later;
    group[0]! += content.length;
    group[1]! += gzipSync(content).length;
  }
  const kib = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB`;
  console.log(
    `JavaScript loaded at start: ${kib(sizes.start[0]!)}, gzipped ${kib(sizes.start[1]!)}; ` +
      `loaded on demand (management view, session replay): ${kib(sizes.later[0]!)}, gzipped ${kib(sizes.later[1]!)}`,
  );
}

function summary(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)] ?? NaN;
  return `median ${median.toFixed(0)} ms, min ${sorted[0]?.toFixed(0)} ms, max ${sorted.at(-1)?.toFixed(0)} ms (${values.length} runs)`;
}

async function main(): Promise<void> {
  printBundleSizes();
  const fixture = await startPageFixture();
  try {
    for (const withHost of [false, true]) {
      const mountTimes: number[] = [];
      const finishTimes: number[] = [];
      for (let run = 0; run < RUNS; run++) {
        const context = await fixture.chromium.browser.newContext({
          viewport: { width: 1280, height: 720 },
        });
        const page = await context.newPage();
        await page.addInitScript(watchViewMount);
        if (withHost)
          await page.addInitScript(hostStandIn, {
            deviceId: "b".repeat(64),
            isDev: false,
          });
        await page.goto(fixture.pageUrl);
        await page.waitForSelector("[data-view]", {
          state: "attached",
          timeout: 30_000,
        });
        await page.waitForSelector("#loading-screen", {
          state: "hidden",
          timeout: 30_000,
        });
        const [mounted, finished] = await page.evaluate(() => [
          (window as unknown as { __viewMountedAt: number }).__viewMountedAt,
          performance.now(),
        ]);
        mountTimes.push(mounted ?? NaN);
        finishTimes.push(finished ?? NaN);
        await context.close();
      }
      const label = withHost
        ? "with stand-in host (custom token)"
        : "without host (debug credentials)";
      console.log(`load to view mount, ${label}: ${summary(mountTimes)}`);
      console.log(
        `load to loading screen gone, ${label}: ${summary(finishTimes)}`,
      );
    }
  } finally {
    await fixture.close();
  }
}

await main();
