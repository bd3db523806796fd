// Another program holds 127.0.0.1:9768 for the first 10 s of the host's start
// (one of the two addresses "localhost" resolves to here). The window opens
// anyway, the local server keeps trying to bind, and once the port is free the
// display is back within seconds, not left on an error page.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, test } from "node:test";

import {
  answerUpdateBoxes,
  capturePixels,
  colourShare,
  hostEnv,
  logsOnFailure,
  makeHome,
  startHostResolvingBoth,
  startReceiver,
  startXvfb,
  waitFor,
  windowGeometry,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const HOLD_MS = 10_000;
const PAGE_BACKGROUND = [0x1d, 0x35, 0x57];

let xvfb, home, receiver, host, boxes, foreign;
let released = null; // when the other program let go
let foreignConnections = 0;

before(async () => {
  assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
  xvfb = await startXvfb();
  home = makeHome();
  receiver = await startReceiver();
  // Takes every connection and drops it at once, as a program that holds the
  // port for something else would.
  foreign = net.createServer((socket) => {
    foreignConnections++;
    socket.destroy();
  });
  await new Promise((resolve, reject) => {
    foreign.once("error", reject);
    foreign.listen(9768, "127.0.0.1", resolve);
  });
  boxes = answerUpdateBoxes(xvfb.display);
  host = startHostResolvingBoth(
    binary,
    hostEnv(home.home, xvfb.display, {
      TALVANE_SERVER_URL: "http://127.0.0.1:9",
      // The watchdog would reload a page without heartbeats after 21 s and so
      // hide whether the server's own recovery works: here it waits 10 min.
      TALVANE_TEST_WATCHDOG: "1000,600,200",
    }),
    home.home,
    { ipv4First: true },
  );
  setTimeout(() => {
    foreign.close();
    released = Date.now();
  }, HOLD_MS);
});

after(async () => {
  boxes?.stop();
  await host?.stop();
  await receiver?.close();
  foreign?.close();
  xvfb?.stop();
  home?.remove();
});

test(
  "the window opens while the port is held, and shows the page within seconds of its release",
  logsOnFailure(
    () => ({ host }),
    async () => {
      const failed =
        /^\[ZIPHTTP\] Interface package server FAILED to start: cannot bind 127\.0\.0\.1:9768: Address already in use; trying again every 2 s\.$/;
      await host.waitForLine("the failed bind", failed, 30_000);
      const geometry = await waitFor(
        "the window",
        () => {
          try {
            return windowGeometry(xvfb.display, "Ervalda");
          } catch {
            return null;
          }
        },
        30_000,
      );
      // While the port is held the window tries and gets nothing of ours.
      await waitFor("the window's try", () => foreignConnections > 0, 30_000);
      assert.equal(released, null, "the port was held for the whole start");
      assert.equal(receiver.find("loaded"), undefined);

      await waitFor("the release", () => released, 20_000);
      const loaded = await receiver.waitFor("loaded", () => true, 60_000);
      const after = Date.now() - released;
      assert.ok(after < 15_000, `the page came ${after} ms after the release`);
      assert.equal(loaded.href, "http://localhost:9768/index.html");
      assert.equal(loaded.hasHost, true);
      await waitFor(
        "the page on screen",
        () =>
          colourShare(
            capturePixels(xvfb.display, geometry.id),
            PAGE_BACKGROUND,
          ) > 0.5,
        15_000,
      );

      // Logged once at the start, then (well within a minute) once bound; the
      // watchdog had no part in it.
      assert.equal(host.lines.filter((l) => failed.test(l)).length, 1);
      assert.equal(
        host.lines.filter((l) => l.includes("still cannot start")).length,
        0,
      );
      assert.ok(
        host.lines.includes(
          "[ZIPHTTP] Interface package server started: the port is free again.",
        ),
        host.lines.join("\n"),
      );
      assert.ok(!host.lines.some((l) => l.includes("UI freeze detected")));
      assert.equal(host.exited, null);
    },
  ),
);
