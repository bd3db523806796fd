// What a hostile script in the host's own page can no longer do in the real
// window: leave for another address, send a request there by navigating,
// save files, or hold the page with a dialog. Exports are saved through the
// bridge only, into the configured download folder.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  answerUpdateBoxes,
  hostEnv,
  logsOnFailure,
  makeHome,
  startHost,
  startReceiver,
  startXvfb,
  tail,
  waitFor,
} from "./lib.mjs";

const binary = process.env.TALVANE_E2E_BIN;
const HOME_PAGE = "http://localhost:9768/index.html";

// Every file below `dir` whose name contains `marker`.
function filesNamed(dir, marker) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesNamed(full, marker));
    else if (entry.name.includes(marker)) found.push(full);
  }
  return found;
}

describe("the host's page under a hostile script", () => {
  let xvfb, home, receiver, host, boxes, downloadDir;
  const planned = []; // modes for the page's next questions, in order
  const planAsked = []; // when the page asked, in ms
  const foreign = []; // requests that reached the foreign addresses

  const planRoute = (req, res) => {
    planAsked.push(Date.now());
    res.writeHead(200, {
      "Content-Type": "application/json",
      "Access-Control-Allow-Origin": "*",
    });
    res.end(JSON.stringify({ mode: planned.shift() ?? "beat" }));
  };
  const foreignRoute = (req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      foreign.push({ method: req.method, url: req.url, body });
      res.writeHead(200, {
        "Content-Type": "text/csv",
        "Content-Disposition": 'attachment; filename="talvane-dl-foreign.csv"',
      });
      res.end("foreign;file\n");
    });
  };

  // Has the page try `name`; resolves with the report of its start.
  async function act(name) {
    const from = receiver.reports.length;
    planned.push(`act:${name}`);
    const acting = await waitFor(`the page to try ${name}`, () =>
      receiver.reports.find(
        (r, i) => i >= from && r.kind === "acting" && r.data.act === name,
      ),
    );
    return { from, at: Date.now(), loads: acting.data.loads };
  }

  const reportsSince = (from) => receiver.reports.slice(from);

  before(async () => {
    assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
    xvfb = await startXvfb();
    home = makeHome();
    downloadDir = path.join(home.home, "exports", "nested");
    receiver = await startReceiver({
      "/plan": planRoute,
      "/nav-target": foreignRoute,
      "/form-target": foreignRoute,
      "/download-target": foreignRoute,
      "/download-frame": foreignRoute,
    });
    boxes = answerUpdateBoxes(xvfb.display);
    host = startHost(
      binary,
      hostEnv(home.home, xvfb.display, {
        TALVANE_SERVER_URL: "http://127.0.0.1:9",
        TALVANE_DOWNLOAD_DIR: downloadDir,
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

  const logs = () => ({ host });

  test(
    "about:blank, data: and blob: addresses are refused and the page stays; javascript: runs in the page",
    logsOnFailure(logs, async () => {
      for (const name of ["blank", "data", "blob", "javascript"]) {
        const { from, at } = await act(name);
        await receiver.waitFor("acted", (d) => d.act === name, 5_000);
        // Still the same page of ours, asking for its next step within 2 s.
        await waitFor(
          `the page after ${name}`,
          () => planAsked.some((t) => t > at),
          2_000,
          20,
        );
        const seen = reportsSince(from);
        assert.equal(
          seen.find((r) => r.kind === "loaded"),
          undefined,
          name,
        );
        assert.equal(seen.find((r) => r.kind === "acted").data.href, HOME_PAGE);
      }
      const refused = (prefix) =>
        host.lines.some((l) =>
          l.startsWith(`[MAIN] Refused a navigation to ${prefix}`),
        );
      assert.ok(refused("about:blank"), host.lines.join("\n"));
      assert.ok(refused("blob:http://localhost:9768/"), host.lines.join("\n"));
      assert.ok(!refused("javascript:"), host.lines.join("\n"));
      // A long address is cut in the log.
      const data = host.lines.find((l) =>
        l.startsWith("[MAIN] Refused a navigation to data:text/html,"),
      );
      assert.ok(data, host.lines.join("\n"));
      assert.match(data, /\.\.\. \(\d+ more bytes\)$/);
      assert.ok(data.length < 400, data);
    }),
  );

  test(
    "a navigation or a form to another site is refused before any request reaches it",
    logsOnFailure(logs, async () => {
      for (const name of ["foreign", "post"]) {
        const { from } = await act(name);
        await receiver.waitFor("acted", (d) => d.act === name, 5_000);
        assert.equal(
          reportsSince(from).find((r) => r.kind === "loaded"),
          undefined,
          "the page stayed",
        );
      }
      await host.waitForLine(
        "the refused navigation",
        "[MAIN] Refused a navigation to http://127.0.0.1:9770/nav-target?from=location",
      );
      // The form never gets as far as the host: the local server's policy
      // (form-action 'none') stops it in the page.
      await new Promise((r) => setTimeout(r, 1000));
      assert.deepEqual(foreign, []);
    }),
  );

  test(
    "nothing the page or a frame starts is saved as a file anywhere",
    logsOnFailure(logs, async () => {
      for (const name of [
        "download-blob",
        "download-foreign",
        "download-own",
        "download-response",
        "download-frames",
      ])
        await act(name);
      await host.waitForLine(
        "the refused download of our own page",
        "[MAIN] Refused a download of http://localhost:9768/index.html",
      );
      await host.waitForLine(
        "the refused download of a file",
        "[MAIN] Refused a download of http://localhost:9768/assets/talvane-dl.bin",
      );
      // The frames (foreign, srcdoc, sandboxed) meet the local server's
      // policy (frame-src 'none') first; any that got past it would meet the
      // window's refusal of navigations away from our origin.
      await receiver.waitFor(
        "acted",
        (d) => d.act === "download-frames",
        5_000,
      );
      // Time for any download that got through to land.
      await new Promise((r) => setTimeout(r, 2000));
      assert.deepEqual(filesNamed(home.home, "talvane-dl"), []);
      assert.deepEqual(foreign, []);
      assert.equal(host.exited, null);
    }),
  );

  test(
    "save_export writes the export into the configured folder, never over an earlier one",
    logsOnFailure(logs, async () => {
      await act("save");
      const { result } = await receiver.waitFor(
        "acted",
        (d) => d.act === "save",
        10_000,
      );
      assert.deepEqual(result.saved, [
        path.join(downloadDir, "valtozasok_e2e.csv"),
        path.join(downloadDir, "valtozasok_e2e (1).csv"),
      ]);
      for (const file of result.saved) {
        assert.equal(readFileSync(file, "utf8"), result.content);
        assert.equal(statSync(file).mode & 0o777, 0o600);
      }
      assert.equal(statSync(downloadDir).mode & 0o777, 0o700);
      assert.match(
        result.badName,
        /^invalid args "name" for command "save_export": /,
      );
      const bytes = Buffer.byteLength(result.content);
      for (const file of result.saved)
        assert.ok(
          host.lines.includes(`[EXPORT] Saved ${bytes} bytes to ${file}`),
          host.lines.join("\n"),
        );
    }),
  );

  test(
    "alert, confirm and prompt answer at once and the page keeps running",
    logsOnFailure(logs, async () => {
      await act("dialogs");
      const { result } = await receiver.waitFor(
        "acted",
        (d) => d.act === "dialogs",
        10_000,
      );
      assert.deepEqual(
        { ...result, blocked: undefined, ticked: undefined },
        {
          alerted: true,
          confirmed: false,
          prompted: null,
          blocked: undefined,
          ticked: undefined,
        },
      );
      assert.ok(
        result.blocked < 500,
        `dialogs held the page ${result.blocked} ms`,
      );
      assert.ok(
        result.ticked >= 5,
        `the timer ticked ${result.ticked} times in 1 s`,
      );
      const alert = host.lines.find((l) =>
        l.startsWith("[MAIN] Dismissed a page's alert: "),
      );
      assert.ok(alert, host.lines.join("\n"));
      // Escaped and cut: the newline and the bell are visible, the text short.
      assert.ok(
        alert.startsWith(
          "[MAIN] Dismissed a page's alert: Riasztás\\x0a\\x07xxx",
        ),
        alert,
      );
      assert.match(alert, /\.\.\. \(\d+ more bytes\)$/);
      assert.ok(
        host.lines.includes("[MAIN] Dismissed a page's confirm: Biztosan?"),
      );
      assert.ok(host.lines.includes("[MAIN] Dismissed a page's prompt: Név?"));
    }),
  );
});

describe("a home page that fails to load", () => {
  let xvfb, home, host, boxes;
  const servers = [];
  let asked = 0; // requests for the home page

  before(async () => {
    assert.ok(binary, "TALVANE_E2E_BIN names the test build of the host");
    xvfb = await startXvfb();
    home = makeHome();
    // Holds the local port and drops every connection once the request is in,
    // so each load of the home page fails and WebKit shows its error page.
    const drop = (socket) =>
      socket.on("data", (chunk) => {
        if (chunk.toString("latin1").startsWith("GET /index.html")) asked++;
        socket.destroy();
      });
    for (const address of ["127.0.0.1", "::1"]) {
      const server = net.createServer(drop);
      try {
        await new Promise((resolve, reject) => {
          server.once("error", reject);
          server.listen(9768, address, resolve);
        });
        servers.push(server);
      } catch {
        /* no IPv6 loopback here */
      }
    }
    boxes = answerUpdateBoxes(xvfb.display);
    host = startHost(
      binary,
      hostEnv(home.home, xvfb.display, {
        TALVANE_SERVER_URL: "http://127.0.0.1:9",
        TALVANE_TEST_WATCHDOG: "1000,6,200",
      }),
    );
  });

  after(async () => {
    boxes?.stop();
    await host?.stop();
    for (const server of servers)
      await new Promise((resolve) => server.close(resolve));
    xvfb?.stop();
    home?.remove();
  });

  test("its error page sends the window home once, then waits for the watchdog", async () => {
    const sent = `[MAIN] The window showed ${HOME_PAGE}, not a page of the interface; loading its home page.`;
    const waiting = `[MAIN] The window shows ${HOME_PAGE}, not a page of the interface; the watchdog will reload it.`;
    await host.waitForLine("the window sent home", sent, 30_000);
    await host.waitForLine("no second attempt", waiting, 10_000);
    const attempts = asked;
    assert.equal(attempts, 2, tail(host));
    // No loop: nothing more until the watchdog's reload (6 s without heartbeats).
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(asked, attempts, tail(host));
    assert.equal(host.lines.filter((l) => l === sent).length, 1);
    await waitFor("the watchdog's retry", () => asked > attempts, 20_000);
    assert.equal(host.lines.filter((l) => l === sent).length, 1, tail(host));
    assert.equal(host.exited, null, tail(host));
  });
});
