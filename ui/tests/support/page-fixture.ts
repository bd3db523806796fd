// Everything a browser test of the built page needs around it: the local
// emulators seeded, the management-server stand-in on the port the local-stack
// build expects, the page server and Chromium.
import { doc, setDoc, type DocumentData } from "firebase/firestore";
import type { BrowserContext, BrowserContextOptions } from "playwright-core";
import { version } from "../../package.json";
import {
  adminClient,
  clearFirestore,
  createEmailUser,
  deviceToken,
} from "./emulators";
import {
  startManagementServer,
  type Answer,
  type ManagementServer,
} from "./management-server";
import {
  launchChromium,
  recordCspViolations,
  serveDist,
  type CspViolation,
  type LaunchedBrowser,
  type StaticServer,
} from "./browser";

export const PAGE_PROJECT = "demo-ervalda";
export const DEFAULT_CONFIGURATION: DocumentData = {
  killSwitch: { activated: false, showAnnouncement: true },
  enabledFeatures: { updatesInClient: false, cloudCommands: false },
  allowedVersions: [{ version, warn: false }],
};

export interface PageFixture {
  pageUrl: string;
  chromium: LaunchedBrowser;
  management: ManagementServer;
  /** What "/live/auth" answers next. */
  authAnswer: Answer;
  /** What "/updates/spa" answers next. */
  updateAnswer: Answer;
  setConfiguration(data: DocumentData): Promise<void>;
  /** A browser context whose policy violations go to `cspViolations`. */
  newContext(options?: BrowserContextOptions): Promise<BrowserContext>;
  /** Every Content Security Policy violation of the pages so far. */
  cspViolations: CspViolation[];
  close(): Promise<void>;
}

export async function startPageFixture(): Promise<PageFixture> {
  const env = import.meta.env;
  const managementPort = Number(
    new URL(env.VITE_MANAGEMENT_BASE_URL ?? "http://127.0.0.1:18790").port,
  );
  await clearFirestore(PAGE_PROJECT);
  await createEmailUser(
    atob(env.VITE_DEV_USER_EMAIL ?? ""),
    atob(env.VITE_DEV_USER_PASSWORD ?? ""),
  );
  // No signed-in user may write the settings.
  const operator = adminClient(PAGE_PROJECT);
  const setConfiguration = (data: DocumentData) =>
    setDoc(doc(operator.db, "store", "configuration"), data);
  await setConfiguration(DEFAULT_CONFIGURATION);

  const fixture: Partial<PageFixture> & {
    authAnswer: Answer;
    updateAnswer: Answer;
  } = {
    authAnswer: { status: 200, body: { token: deviceToken("e2e-display") } },
    updateAnswer: { status: 200, body: {} },
  };
  const management = await startManagementServer(
    (path) =>
      path === "/live/auth"
        ? fixture.authAnswer
        : path === "/updates/spa"
          ? fixture.updateAnswer
          : { status: 204 },
    managementPort,
  );
  let pages: StaticServer | undefined;
  let chromium: LaunchedBrowser | undefined;
  try {
    pages = await serveDist();
    chromium = await launchChromium();
  } catch (error) {
    await pages?.close();
    await management.close();
    await operator.close();
    throw error;
  }
  const servedPages = pages;
  const browser = chromium;
  const cspViolations: CspViolation[] = [];
  return Object.assign(fixture, {
    pageUrl: `${servedPages.url}/index.html`,
    chromium: browser,
    management,
    setConfiguration,
    cspViolations,
    async newContext(options?: BrowserContextOptions) {
      const context = await browser.browser.newContext(options);
      await recordCspViolations(context, cspViolations);
      return context;
    },
    async close() {
      await browser.close();
      await servedPages.close();
      await management.close();
      await operator.close();
    },
  });
}

/**
 * The last weekday before today at a local time of day: a page clock there
 * is in a school day and never ahead of the emulators' own clock.
 */
export function lastSchoolDayAt(hours: number, minutes: number): number {
  const day = new Date();
  do day.setDate(day.getDate() - 1);
  while (day.getDay() === 0 || day.getDay() === 6);
  day.setHours(hours, minutes, 0, 0);
  return day.getTime();
}
