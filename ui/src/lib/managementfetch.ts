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
 * A GET to the management server in this device's name, retried only without an
 * answer. It carries the server key and the device id, so it goes only over HTTPS
 * (or to a loopback address) and never follows a redirect, which would take them
 * along to wherever it points.
 */
export async function managementFetch(
  server: ManagementServer,
  path: string,
  client: ManagementClient,
  deviceId: string,
  attempts: number,
): Promise<Response> {
  const url = `${server.managementBaseUrl}${path}`;
  const refusal = insecureUrlReason(url);
  if (refusal) throw new InsecureRequestError(`Not sent: ${refusal}`);
  const response = await fetchWithRetry(
    url,
    {
      method: "GET",
      headers: {
        "User-Agent": `Talvane (WebView;?client=${client})`,
        Authorization: server.managementKey,
        "X-Talvane-Device-Id": deviceId,
      },
      redirect: "manual",
    },
    attempts,
  );
  refuseRedirect(response, path);
  return response;
}

function refuseRedirect(response: Response, path: string): void {
  if (
    response.type === "opaqueredirect" ||
    (response.status >= 300 && response.status <= 399)
  )
    throw new InsecureRequestError(
      `The management server answered ${path} with a redirect, which is not followed: the key would go along`,
    );
}

/**
 * Staff sign-in: POSTs an access or admin key to "/live/staff" once (a wrong
 * key counts against the sign-in limit, so nothing is sent twice). Like the
 * device's requests it goes only over HTTPS or to a loopback address, and
 * follows no redirect. Rejects without an answer.
 */
export async function postStaffKey(
  server: ManagementBase,
  key: string,
): Promise<Response> {
  const path = "/live/staff";
  const url = `${server.managementBaseUrl}${path}`;
  const refusal = insecureUrlReason(url);
  if (refusal) throw new InsecureRequestError(`Not sent: ${refusal}`);
  const response = await fetchWithRetry(
    url,
    {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ key }),
      redirect: "manual",
      credentials: "omit",
      cache: "no-store",
    },
    1,
  );
  refuseRedirect(response, path);
  return response;
}
