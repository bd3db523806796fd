// Google's Remote Config service (and the installations service it needs)
// cannot run here: these routes answer the page's fetch as the service would.
import type { Page, Route } from "playwright-core";

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "*",
  "access-control-allow-methods": "POST, OPTIONS",
  "access-control-expose-headers": "ETag",
};

function answer(route: Route, body: unknown): Promise<void> {
  if (route.request().method() === "OPTIONS")
    return route.fulfill({ status: 204, headers: CORS });
  return route.fulfill({
    status: 200,
    headers: { ...CORS, "content-type": "application/json", etag: "e2e-1" },
    body: JSON.stringify(body),
  });
}

/** The page's Remote Config fetch gets `entries` as the active values. */
export async function serveRemoteConfig(
  page: Page,
  entries: Record<string, string>,
): Promise<void> {
  await page.route("https://firebaseinstallations.googleapis.com/**", (route) =>
    answer(route, {
      name: "projects/0/installations/cHLlM4Sx5M0iVW4CITqtgu",
      fid: "cHLlM4Sx5M0iVW4CITqtgu",
      refreshToken: "e2e-refresh",
      authToken: { token: "e2e-token", expiresIn: "604800s" },
    }),
  );
  await page.route("https://firebaseremoteconfig.googleapis.com/**", (route) =>
    answer(route, { entries, state: "UPDATE", templateVersion: "1" }),
  );
}
