import { fetchWithRetry } from "./retryfetch";
import { insecureUrlReason } from "../utils/secureurl";
import type { Settings } from "../utils/settings";

/** A request with the management key that was not sent, and why. */
export class InsecureRequestError extends Error {
  override name = "InsecureRequestError";
}

export type ManagementServer = Pick<
  Settings,
  "managementBaseUrl" | "managementKey"
>;

/** The management server's address, for requests that carry no server key. */
export type ManagementBase = Pick<Settings, "managementBaseUrl">;

/** Names the caller in the User-Agent; the server tells sign-in from the rest by it. */
export type ManagementClient = "svelte" | "svelte-auth";

/**
 * Sends `init` to `path` on the management server: only over HTTPS (or to a
 * loopback address) and following no redirect, since the requests carry a
 * secret (the server key, a staff key) that would go along. Retried only
 * without an answer, up to `attempts` times.
 */
async function sendToManagement(
  server: ManagementBase,
  path: string,
  init: RequestInit,
  attempts: number,
): Promise<Response> {
  const url = `${server.managementBaseUrl}${path}`;
  const refusal = insecureUrlReason(url);
  if (refusal) throw new InsecureRequestError(`Not sent: ${refusal}`);
  const response = await fetchWithRetry(
    url,
    { ...init, redirect: "manual" },
    attempts,
  );
  if (
    response.type === "opaqueredirect" ||
    (response.status >= 300 && response.status <= 399)
  )
    throw new InsecureRequestError(
      `The management server answered ${path} with a redirect, which is not followed: the key would go along`,
    );
  return response;
}

/** A GET to the management server in this device's name. */
export function managementFetch(
  server: ManagementServer,
  path: string,
  client: ManagementClient,
  deviceId: string,
  attempts: number,
): Promise<Response> {
  return sendToManagement(
    server,
    path,
    {
      method: "GET",
      headers: {
        "User-Agent": `Talvane (WebView;?client=${client})`,
        Authorization: server.managementKey,
        "X-Talvane-Device-Id": deviceId,
      },
    },
    attempts,
  );
}

/**
 * Staff sign-in: POSTs an access or admin key to "/live/staff" once (a wrong
 * key counts against the sign-in limit, so nothing is sent twice). Rejects
 * without an answer.
 */
export function postStaffKey(
  server: ManagementBase,
  key: string,
): Promise<Response> {
  return sendToManagement(
    server,
    "/live/staff",
    {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key }),
      credentials: "omit",
      cache: "no-store",
    },
    1,
  );
}
