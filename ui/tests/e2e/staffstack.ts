// What the browser tests of the management panel need around them: the local
// emulators with their rules, the reference management server (the real one,
// server/management-server.mjs) on the port the local-stack build expects,
// signing staff in against the emulator and serving the build at /panel/, a
// page server for the screen's copy of the build, and Chromium.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { signInWithCustomToken } from "firebase/auth";
import { doc, setDoc, type DocumentData } from "firebase/firestore";
import type { BrowserContext, BrowserContextOptions } from "playwright-core";
import { version } from "../../package.json";
import {
  DIST,
  launchChromium,
  recordCspViolations,
  serveDist,
  type CspViolation,
  type LaunchedBrowser,
  type StaticServer,
} from "../support/browser";
import {
  adminClient,
  clearFirestore,
  createEmailUser,
  newClient,
  type Client,
} from "../support/emulators";
import { DEFAULT_CONFIGURATION, PAGE_PROJECT } from "../support/page-fixture";

const ROOT = resolve(import.meta.dirname, "../../..");

/** A process of tests/e2e/lib.mjs's startProcess: its output lines, and its stop. */
export interface StartedProcess {
  lines: string[];
  errors: string[];
  stop(): Promise<void>;
}

interface LocalStackModule {
  startManagementServer(
    packageFile: string,
    admittedDevices: string,
    options: { allowedOrigins?: string[]; env?: Record<string, string> },
  ): Promise<StartedProcess>;
}
interface HarnessModule {
  packInterface(dist: string, out: string, version: string): void;
}
interface LocalStackSettings {
  MANAGEMENT_URL: string;
  PANEL_URL: string;
  ACCESS_KEY: string;
  ADMIN_KEY: string;
  ACCESS_KEY_LABEL: string;
  ADMIN_KEY_LABEL: string;
}

// The host's end-to-end harness is plain JavaScript; its modules are loaded
// by path, with the types these tests rely on.
const load = <T>(path: string) =>
  import(/* @vite-ignore */ pathToFileURL(join(ROOT, path)).href) as Promise<T>;

/** The local stack's demo keys and addresses (server/localstack.mjs). */
export const LOCAL_STACK = await load<LocalStackSettings>(
  "server/localstack.mjs",
);

export interface StaffFixture {
  /** The screen's copy of the build, at the root of a page server. */
  pageUrl: string;
  /** The same build at /panel/ on the management server: the panel alone. */
  panelUrl: string;
  chromium: LaunchedBrowser;
  management: StartedProcess;
  setConfiguration(data: DocumentData): Promise<void>;
  /** A browser context whose policy violations go to `cspViolations`. */
  newContext(options?: BrowserContextOptions): Promise<BrowserContext>;
  cspViolations: CspViolation[];
  /** Waits until the server refuses `key` (it keeps store/auth for up to 2 s). */
  untilRefused(key: string): Promise<void>;
  /**
   * A Node client signed in as staff are, through the server with `key`
   * (which store/auth must hold): its session lives until the client closes.
   */
  staffClient(key: string): Promise<Client & { uid: string }>;
  close(): Promise<void>;
}

/**
 * POSTs a key to the server's staff sign-in as the page does, but as a
 * client of its own: the server trusts this machine's X-Real-IP (as nginx's
 * in front of it), so the tests' own attempts never count against the
 * browser's limit of wrong keys, nor against each other.
 */
export function postKey(key: string): Promise<Response> {
  const client = `10.${[1, 2, 3].map(() => Math.floor(Math.random() * 256)).join(".")}`;
  return fetch(`${LOCAL_STACK.MANAGEMENT_URL}/live/staff`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-real-ip": client },
    body: JSON.stringify({ key }),
  });
}

/** The server keeps store/auth for up to 2 s: a key just written or removed may need that long. */
const KEYS_SETTLE_MS = 5000;

async function untilAnswered(key: string, status: number): Promise<Response> {
  const deadline = Date.now() + KEYS_SETTLE_MS;
  for (;;) {
    const response = await postKey(key);
    if (response.status === status || Date.now() > deadline) return response;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

export async function startStaffFixture(): Promise<StaffFixture> {
  const env = import.meta.env;
  await clearFirestore(PAGE_PROJECT);
  await createEmailUser(
    atob(env.VITE_DEV_USER_EMAIL ?? ""),
    atob(env.VITE_DEV_USER_PASSWORD ?? ""),
  );
  const operator = adminClient(PAGE_PROJECT);
  const setConfiguration = (data: DocumentData) =>
    setDoc(doc(operator.db, "store", "configuration"), data);
  await setConfiguration(DEFAULT_CONFIGURATION);

  const work = mkdtempSync(join(tmpdir(), "ervalda-panel-e2e-"));
  let pages: StaticServer | undefined;
  let management: StartedProcess | undefined;
  let chromium: LaunchedBrowser | undefined;
  try {
    const packageFile = join(work, "interface-e2e.zip");
    const harness = await load<HarnessModule>("tests/e2e/lib.mjs");
    harness.packInterface(DIST, packageFile, version);
    pages = await serveDist();
    const localStack = await load<LocalStackModule>("tests/e2e/localstack.mjs");
    management = await localStack.startManagementServer(packageFile, "*", {
      allowedOrigins: [pages.url],
      // The browser connects directly and is 127.0.0.1 itself; the tests'
      // own requests name another client (postKey). The panel alone is
      // served at /panel/, as in the local stack (scripts/run).
      env: { MGMT_TRUSTED_PROXY: "127.0.0.1", MGMT_SERVE_PANEL: "1" },
    });
    chromium = await launchChromium();
  } catch (error) {
    await chromium?.close();
    await management?.stop();
    await pages?.close();
    await operator.close();
    rmSync(work, { recursive: true, force: true });
    throw error;
  }
  const [servedPages, server, browser] = [pages, management, chromium];
  const cspViolations: CspViolation[] = [];
  return {
    pageUrl: `${servedPages.url}/index.html`,
    panelUrl: LOCAL_STACK.PANEL_URL,
    chromium: browser,
    management: server,
    setConfiguration,
    cspViolations,
    async newContext(options?: BrowserContextOptions) {
      const context = await browser.browser.newContext(options);
      await recordCspViolations(context, cspViolations);
      return context;
    },
    async untilRefused(key: string) {
      const response = await untilAnswered(key, 401);
      if (response.status !== 401)
        throw new Error(`the key is still taken: ${response.status}`);
    },
    async staffClient(key: string) {
      const response = await untilAnswered(key, 200);
      const body = (await response.json()) as { token?: string; uid?: string };
      if (response.status !== 200 || !body.token || !body.uid)
        throw new Error(`staff sign-in: ${response.status}`);
      const client = newClient(PAGE_PROJECT);
      try {
        await signInWithCustomToken(client.auth, body.token);
      } catch (error) {
        await client.close();
        throw error;
      }
      return { ...client, uid: body.uid };
    },
    async close() {
      await browser.close();
      await server.stop();
      await servedPages.close();
      await operator.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}
