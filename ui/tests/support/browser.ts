// Debian Chromium driven by playwright-core, a static server for the built
// page, and a stand-in for the desktop host's bridge (docs/host-bridge.md).
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve, sep } from "node:path";
import type { AddressInfo } from "node:net";
import {
  chromium,
  type Browser,
  type BrowserContext,
  type Page,
} from "playwright-core";
import { securityHeaders } from "../../build/csp";

/** The built page; scripts/test-ui points UI_DIST at its own local-stack build. */
export const DIST = resolve(
  process.env.UI_DIST ?? resolve(import.meta.dirname, "../../dist"),
);
export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/**
 * The headers the page is served with, as the host and `vite preview` send
 * them: the policy of the build's own settings with frame-ancestors. Under
 * them and the page's meta element the browser enforces what the host's
 * header and the meta element enforce together.
 */
export const PAGE_HEADERS: Record<string, string> = securityHeaders(
  import.meta.env,
);

/** Serves ui/dist on a loopback port; paths outside it are refused. */
export async function serveDist(dir = DIST): Promise<StaticServer> {
  if (!existsSync(join(dir, "index.html")))
    throw new Error(
      `${dir}/index.html is missing: run scripts/build-ui (or scripts/test-ui) first`,
    );
  const root = resolve(dir);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(
      new URL(req.url ?? "/", "http://x").pathname,
    );
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res
        .writeHead(200, {
          ...PAGE_HEADERS,
          "content-type": MIME[extname(file)] ?? "application/octet-stream",
        })
        .end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

export interface LaunchedBrowser {
  browser: Browser;
  close(): Promise<void>;
}

export async function launchChromium(): Promise<LaunchedBrowser> {
  if (!existsSync(CHROMIUM))
    throw new Error(
      `${CHROMIUM} is missing: run scripts/setup (Debian package chromium)`,
    );
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
  });
  return {
    browser,
    // playwright-core gives each launch a fresh profile of its own and removes it.
    close: () => browser.close(),
  };
}

/** What a further host command answers: a value, or a rejection with this message. */
export type StandInAnswer = { answer: unknown } | { error: string };

export interface HostStandInOptions {
  deviceId: string;
  isDev: boolean;
  /** Commands beyond the basic ones (save_export, ...); unlisted ones are "not found". */
  commands?: Record<string, StandInAnswer>;
}

/**
 * Runs in the page before its scripts: defines a frozen window.__HOST__ that
 * records every call, and window.__hostStandIn to read the calls and emit events.
 */
export function hostStandIn(options: HostStandInOptions): void {
  type Handler = (e: { event: string; payload: unknown }) => void;
  const calls: { name: string; args?: unknown }[] = [];
  const listeners: Record<string, Handler[]> = {};
  let fullscreen = false;
  const record = (name: string, args?: unknown) =>
    calls.push(args === undefined ? { name } : { name, args });
  const commands: Record<string, () => unknown> = {
    get_hwid: () => options.deviceId,
    heartbeat: () => true,
    get_is_dev: () => options.isDev,
    get_protocol_version: () => 2,
    set_heartbeat_check_active: () => null,
    get_zip_update: () => true,
  };
  for (const [name, outcome] of Object.entries(options.commands ?? {}))
    commands[name] = () => {
      if ("error" in outcome) throw new Error(outcome.error);
      return outcome.answer;
    };
  const deepFreeze = <T extends object>(value: T): T => {
    for (const inner of Object.values(value))
      if (inner && typeof inner === "object") deepFreeze(inner);
    return Object.freeze(value);
  };
  const bridge = deepFreeze({
    invoke: async (command: string, args?: Record<string, unknown>) => {
      record(command, args);
      const run = commands[command];
      if (!run) throw new Error(`command "${command}" not found`);
      return run();
    },
    listen: async (event: string, handler: Handler) => {
      record(`listen:${event}`);
      (listeners[event] ??= []).push(handler);
      return () => undefined;
    },
    emit: async () => undefined,
    window: {
      label: "main",
      setFullscreen: async (on: boolean) => {
        record("window.setFullscreen", on);
        fullscreen = on;
      },
      setCursorVisible: async (on: boolean) =>
        void record("window.setCursorVisible", on),
      setFocus: async () => void record("window.setFocus"),
      isFullscreen: async () => {
        record("window.isFullscreen");
        return fullscreen;
      },
    },
    webview: {
      clearAllBrowsingData: async () => {
        record("webview.clearAllBrowsingData");
        localStorage.clear();
      },
    },
  });
  Object.defineProperty(window, "__HOST__", {
    value: bridge,
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, "__hostStandIn", {
    value: {
      calls,
      emit: (event: string, payload: unknown) =>
        (listeners[event] ?? []).forEach((h) => h({ event, payload })),
    },
  });
}

/** Waits until the display is mounted and its loading screen is gone. */
export async function waitForDisplay(page: Page): Promise<void> {
  await page.waitForSelector('[data-view="infotainment"]', {
    state: "attached",
    timeout: 20_000,
  });
  await page.waitForSelector("#loading-screen", {
    state: "hidden",
    timeout: 10_000,
  });
}

/** Runs in the page before its scripts: notes when a view element first appears. */
export function watchViewMount(): void {
  const observer = new MutationObserver(() => {
    if (document.querySelector("[data-view]")) {
      (window as unknown as { __viewMountedAt: number }).__viewMountedAt =
        performance.now();
      observer.disconnect();
    }
  });
  observer.observe(document, { childList: true, subtree: true });
}

export interface CspViolation {
  directive: string;
  blocked: string;
  source: string;
  sample: string;
  page: string;
}

/**
 * Records every Content Security Policy violation of the context's pages
 * (each `securitypolicyviolation` event) into `into`, across reloads.
 */
export async function recordCspViolations(
  context: BrowserContext,
  into: CspViolation[],
): Promise<void> {
  await context.exposeBinding(
    "__reportCspViolation",
    ({ page }: { page: Page }, violation: Omit<CspViolation, "page">) => {
      into.push({ ...violation, page: page.url() });
    },
  );
  await context.addInitScript(() => {
    const report = (
      window as unknown as {
        __reportCspViolation: (v: Omit<CspViolation, "page">) => void;
      }
    ).__reportCspViolation;
    document.addEventListener(
      "securitypolicyviolation",
      (event) =>
        report({
          directive: event.effectiveDirective,
          blocked: event.blockedURI,
          source: `${event.sourceFile}:${event.lineNumber}`,
          sample: event.sample,
        }),
      true,
    );
  });
}

// Chromium reports the inline event handlers, style elements, style
// attributes and base elements it meets while the sanitiser parses staff HTML
// in an inert document: none of them is applied, runs or loads anything
// there. The display and the panel are checked for what reached the page.
const SANITISER_PARSE_INLINE = new Set([
  "script-src-attr",
  "style-src-elem",
  "style-src-attr",
]);

/** The violations that the sanitiser's parse of hostile HTML does not explain. */
export function beyondSanitiserParse(
  violations: CspViolation[],
): CspViolation[] {
  return violations.filter(
    (v) =>
      !(
        (v.blocked === "inline" && SANITISER_PARSE_INLINE.has(v.directive)) ||
        v.directive === "base-uri"
      ),
  );
}

// After a failed request Firestore's WebChannel loads an image from
// www.google.com to see whether there is a network. img-src blocks it, which
// reads as no network, as it does offline.
const NETWORK_PROBE =
  /^https:\/\/www\.google\.com\/images\/cleardot\.gif(\?|$)/;

/** The violations that the WebChannel's network probe does not explain. */
export function beyondNetworkProbe(violations: CspViolation[]): CspViolation[] {
  return violations.filter(
    (v) => !(v.directive === "img-src" && NETWORK_PROBE.test(v.blocked)),
  );
}
