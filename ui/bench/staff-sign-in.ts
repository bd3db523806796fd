// Prints how long staff sign-in takes in an office browser: from pressing
// "Bejelentkezés" at /panel/ on the real management server to the hub on
// screen (the key's check on the server, its session, the custom token's
// sign-in to the staff app), p50 and p95 of BENCH_RUNS runs (20). Both ends
// are timed in the page: the button's click event and the frame after the
// hub appears. Needs a local-stack build and the running stack; from the
// repository root, as root, in a network namespace of its own:
//
//   (cd ui && npx vite build --mode localstack --outDir /tmp/bench-dist)
//   unshare -n bash -c 'ip link set lo up &&
//     ip link add v0 type veth peer name v1 && ip addr add 10.213.0.1/24 dev v0 &&
//     ip link set v0 up && ip link set v1 up &&
//     FIREBASE_STACK_DIR=/tmp/bench-stack scripts/firebase-stack start &&
//     (cd ui && UI_DIST=/tmp/bench-dist npm run bench:staff);
//     FIREBASE_STACK_DIR=/tmp/bench-stack scripts/firebase-stack stop'
import os from "node:os";
import { doc, setDoc } from "firebase/firestore";
import { adminClient } from "../tests/support/emulators";
import { PAGE_PROJECT } from "../tests/support/page-fixture";
import { LOCAL_STACK, startStaffFixture } from "../tests/e2e/staffstack";

const RUNS = Number(process.env.BENCH_RUNS ?? 20);
const OFFICE = { width: 1366, height: 768 };

/** Runs in the page: notes when the sign-in button is clicked and when the hub is first drawn. */
function watchSignIn(): void {
  const times: Record<string, number> = {};
  (window as unknown as { __signIn: Record<string, number> }).__signIn = times;
  document.addEventListener(
    "click",
    (event) => {
      const target = event.target as Element | null;
      if (target?.closest('form.auth button[type="submit"]'))
        times["pressed"] = event.timeStamp;
    },
    true,
  );
  new MutationObserver((_records, observer) => {
    if (times["pressed"] === undefined || !document.querySelector("nav.hub"))
      return;
    observer.disconnect();
    requestAnimationFrame(() => (times["hub"] = performance.now()));
  }).observe(document, { childList: true, subtree: true });
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]!;
}

async function main(): Promise<void> {
  const fixture = await startStaffFixture();
  const owner = adminClient(PAGE_PROJECT);
  try {
    await setDoc(doc(owner.db, "store", "auth"), {
      tokens: [LOCAL_STACK.ACCESS_KEY],
      adminTokens: [LOCAL_STACK.ADMIN_KEY],
      labels: { [LOCAL_STACK.ACCESS_KEY]: LOCAL_STACK.ACCESS_KEY_LABEL },
    });
    const times: number[] = [];
    // One run first that is not counted: the browser's and the server's first
    // requests (code caches, the emulators' first token) are not staff's.
    for (let run = 0; run <= RUNS; run++) {
      const context = await fixture.chromium.browser.newContext({
        viewport: OFFICE,
      });
      const page = await context.newPage();
      await page.addInitScript(watchSignIn);
      await page.goto(fixture.panelUrl);
      await page.fill('input[name="access-key"]', LOCAL_STACK.ACCESS_KEY);
      await page.getByRole("button", { name: "Bejelentkezés" }).click();
      await page.locator("nav.hub").waitFor();
      const took = await page.waitForFunction(() => {
        const t = (window as unknown as { __signIn: Record<string, number> })
          .__signIn;
        return t["hub"] !== undefined && t["hub"] - t["pressed"]!;
      });
      if (run > 0) times.push((await took.jsonValue()) as number);
      // Leaving ends the session, as staff closing the tab would.
      await context.close();
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(
      `Chromium ${fixture.chromium.browser.version()}, ${os.cpus().length} cores, ` +
        `load average ${os
          .loadavg()
          .map((l) => l.toFixed(2))
          .join(" ")}`,
    );
    console.log(
      `sign-in at /panel/, "Bejelentkezés" to the hub drawn (office, ${OFFICE.width}x${OFFICE.height}, ${times.length} runs): ` +
        `p50 ${percentile(sorted, 0.5).toFixed(0)} ms, p95 ${percentile(sorted, 0.95).toFixed(0)} ms, ` +
        `min ${sorted[0]!.toFixed(0)} ms, max ${sorted.at(-1)!.toFixed(0)} ms`,
    );
  } finally {
    await owner.close();
    await fixture.close();
  }
}

await main();
