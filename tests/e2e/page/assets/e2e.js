// Drives the host bridge and reports what it saw to the test's receiver.
const RECEIVER = "http://127.0.0.1:9770";
const report = (kind, data) =>
  fetch(`${RECEIVER}/report`, {
    method: "POST",
    body: JSON.stringify({ kind, data }),
  });

const failure = async (promise) => {
  try {
    await promise;
    return "resolved";
  } catch (error) {
    return error instanceof Error ? error.message : `non-Error: ${error}`;
  }
};

async function firstLoad(host) {
  const results = {};
  results.protocol = await host.invoke("get_protocol_version");
  results.hwid = [await host.invoke("get_hwid"), await host.invoke("get_hwid")];
  results.isDev = await host.invoke("get_is_dev");
  results.heartbeat = await host.invoke("heartbeat");
  results.off = await host.invoke("set_heartbeat_check_active", {
    active: false,
    reason: "e2e off",
  });
  results.on = await host.invoke("set_heartbeat_check_active", {
    active: true,
    reason: "e2e on",
  });
  results.unknown = await failure(host.invoke("no_such_command"));
  results.badArgs = await failure(
    host.invoke("set_heartbeat_check_active", { reason: "x" }),
  );
  results.close = await failure(host.window.close());
  results.frozen = Object.isFrozen(host) && Object.isFrozen(host.window);
  results.version = await host.app.getVersion();
  await host.window.setFullscreen(true);
  await new Promise((r) => setTimeout(r, 300));
  results.fullscreenOn = await host.window.isFullscreen();
  results.fullSize = await host.window.innerSize();
  await host.window.setFullscreen(false);
  await new Promise((r) => setTimeout(r, 300));
  results.fullscreenOff = await host.window.isFullscreen();
  await host.window.setCursorVisible(false);
  await new Promise((r) => setTimeout(r, 200));
  // Over text too: WebKit would otherwise show its text cursor there.
  results.cursorOverText = getComputedStyle(document.querySelector("p")).cursor;
  results.title = await host.window.title();
  await report("results", results);
}

// What the test wants of this page, asked on every load and then every second:
// null when the receiver has no plan (the page then does what it always did),
// "beat" to send a heartbeat, "freeze" to send one more and block the page's
// thread for good, "leave" to go to a blank page that sends none.
async function plan() {
  try {
    const response = await fetch(`${RECEIVER}/plan`);
    return response.ok ? (await response.json()).mode : null;
  } catch {
    return null;
  }
}

async function followPlan(host, loads, mode) {
  let alive = false;
  for (; mode; mode = await plan()) {
    await host.invoke("heartbeat");
    if (mode === "leave") {
      await report("leaving", { loads });
      location.href = "about:blank";
      return;
    }
    if (mode === "freeze") {
      await report("freezing", { loads });
      for (;;) {}
    }
    if (!alive) await report("alive", { loads });
    alive = true;
    await new Promise((r) => setTimeout(r, 1000));
  }
}

async function main() {
  const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
  sessionStorage.setItem("loads", String(loads));
  const host = window.__HOST__;
  document.getElementById("status").textContent = `load ${loads}`;
  await report("loaded", { loads, hasHost: !!host, href: location.href });
  if (!host) return;
  await host.listen("single-instance", (event) =>
    report("single-instance", event.payload),
  );
  await report("listening", { loads });
  const mode = await plan();
  if (mode) return followPlan(host, loads, mode);
  if (loads === 1) {
    // A page of another origin inside ours must not reach the host: the local
    // server's policy (frame-src 'none') blocks it before it loads.
    const blocked = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (event) => {
        if (event.effectiveDirective === "frame-src")
          resolve({
            directive: event.effectiveDirective,
            blockedURI: event.blockedURI,
            disposition: event.disposition,
          });
      });
      setTimeout(() => resolve(null), 5000);
    });
    const frame = document.createElement("iframe");
    frame.src = `${RECEIVER}/frame`;
    frame.style.display = "none";
    document.body.appendChild(frame);
    // This page's own world has no message channel either: only the bridge's
    // isolated relay holds it, and adds the token.
    const handlers = window.webkit && window.webkit.messageHandlers;
    blocked.then((violation) =>
      report("frame", {
        violation,
        channel: typeof (handlers && handlers.talvane),
      }),
    );
    await firstLoad(host);
  }
  // No heartbeats from here on: the watchdog has to reload this page.
}

main().catch((error) =>
  report("error", String(error && error.stack ? error.stack : error)),
);
