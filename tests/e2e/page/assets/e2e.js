// Drives the host bridge and reports what it saw to the test's receiver.
const RECEIVER = "http://127.0.0.1:9770";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A request made while the page's own frame loads something that is then
// refused never gets its answer: the page stops waiting after 3 s.
const answered = (request) =>
  Promise.race([
    request,
    sleep(3000).then(() => Promise.reject(new Error("no answer in 3 s"))),
  ]);

const report = (kind, data) =>
  answered(
    fetch(`${RECEIVER}/report`, {
      method: "POST",
      body: JSON.stringify({ kind, data }),
    }),
  ).catch((error) => {
    if (error.message !== "no answer in 3 s") throw error;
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
// thread for good, "leave" to try to go to a blank page and send none, "act:<name>"
// to try one of the things in `acts` once and report it as "acted".
async function plan() {
  // A question left without an answer is asked once more.
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      return await answered(
        fetch(`${RECEIVER}/plan`).then((response) =>
          response.ok ? response.json().then((body) => body.mode) : null,
        ),
      );
    } catch {
      await sleep(200);
    }
  }
  return null;
}

// Clicks a link that asks for its target to be saved as a file.
function downloadLink(href, name) {
  const link = document.createElement("a");
  link.href = href;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

function submitForm(action) {
  const form = document.createElement("form");
  form.method = "POST";
  form.action = action;
  const field = document.createElement("input");
  field.name = "secret";
  field.value = "posted-by-the-page";
  form.appendChild(field);
  document.body.appendChild(form);
  form.submit();
}

// A hidden frame the page makes itself.
function addFrame(attributes) {
  const frame = document.createElement("iframe");
  Object.assign(frame, attributes);
  frame.style.display = "none";
  document.body.appendChild(frame);
}

const BLOB_DOWNLOAD = (name) =>
  `<script>const a = document.createElement("a");` +
  `a.href = URL.createObjectURL(new Blob(["from a frame"], { type: "text/csv" }));` +
  `a.download = "${name}"; document.documentElement.appendChild(a); a.click();</script>`;

// What a hostile script in the page might try; each returns what it saw.
const acts = {
  blank: () => {
    location.href = "about:blank";
  },
  data: () => {
    location.href = `data:text/html,<p>${"d".repeat(5000)}</p>`;
  },
  blob: () => {
    const html = new Blob(["<p>blob page</p>"], { type: "text/html" });
    location.href = URL.createObjectURL(html);
  },
  javascript: () => {
    location.href = "javascript:void(document.title='javascript-url-ran')";
  },
  foreign: () => {
    location.href = `${RECEIVER}/nav-target?from=location`;
  },
  post: () => submitForm(`${RECEIVER}/form-target`),
  "download-blob": () =>
    downloadLink(
      URL.createObjectURL(new Blob(["a;b\n"], { type: "text/csv" })),
      "talvane-dl-blob.csv",
    ),
  "download-foreign": () =>
    downloadLink(`${RECEIVER}/download-target`, "talvane-dl-http.csv"),
  "download-own": () => downloadLink("/index.html", "talvane-dl-own.html"),
  // Requests and timers made while the frame loads what is then refused are
  // lost; one timer made before that outlives it.
  "download-response": () => {
    const settled = sleep(2000);
    location.href = "/assets/talvane-dl.bin";
    return settled;
  },
  "download-frames": () => {
    addFrame({ src: `${RECEIVER}/download-frame` });
    addFrame({ src: "/assets/talvane-dl.bin" });
    addFrame({ srcdoc: BLOB_DOWNLOAD("talvane-dl-srcdoc.csv") });
    // Sandboxed: its document has an origin of its own.
    const sandboxed = document.createElement("iframe");
    sandboxed.setAttribute("sandbox", "allow-scripts allow-downloads");
    sandboxed.srcdoc = BLOB_DOWNLOAD("talvane-dl-sandboxed.csv");
    document.body.appendChild(sandboxed);
  },
  dialogs: async () => {
    let ticks = 0;
    const timer = setInterval(() => ticks++, 100);
    const start = Date.now();
    const alerted = alert(`Riaszt\u00e1s\n\u0007${"x".repeat(1000)}`);
    const confirmed = confirm("Biztosan?");
    const prompted = prompt("N\u00e9v?", "alap");
    const blocked = Date.now() - start;
    const before = ticks;
    await sleep(1000);
    clearInterval(timer);
    return {
      alerted: alerted === undefined,
      confirmed,
      prompted,
      blocked,
      ticked: ticks - before,
    };
  },
  save: async (host) => {
    const content =
      "N\u00e9v;Terem\r\n\u00c1rv\u00edzt\u0171r\u0151 \u{1F6A8};<b>12</b>\r\n";
    const saved = [];
    for (let i = 0; i < 2; i++)
      saved.push(
        await host.invoke("save_export", {
          name: "valtozasok_e2e.csv",
          content,
        }),
      );
    return {
      content,
      saved,
      badName: await failure(
        host.invoke("save_export", { name: "../x.csv", content }),
      ),
    };
  },
};

async function act(host, loads, name) {
  await report("acting", { act: name, loads });
  let result = null;
  try {
    result = (await acts[name](host)) ?? null;
  } catch (error) {
    result = { error: String(error) };
  }
  await report("acted", {
    act: name,
    loads,
    result,
    href: location.href,
    title: document.title,
  });
}

async function followPlan(host, loads, mode) {
  let alive = false;
  for (; mode; mode = await plan()) {
    await host.invoke("heartbeat");
    if (mode.startsWith("act:")) {
      await act(host, loads, mode.slice(4));
      continue;
    }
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
