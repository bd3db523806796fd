import { fetchWithRetry } from "./retryfetch";
import type { Settings } from "../utils/settings";

export type ManagementServer = Pick<
  Settings,
  "managementBaseUrl" | "managementKey"
>;

/** Names the caller in the User-Agent; the server tells sign-in from the rest by it. */
export type ManagementClient = "svelte" | "svelte-auth";

/** A GET to the management server in this device's name, retried only without an answer. */
export function managementFetch(
  server: ManagementServer,
  path: string,
  client: ManagementClient,
  deviceId: string,
  attempts: number,
): Promise<Response> {
  return fetchWithRetry(
    `${server.managementBaseUrl}${path}`,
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
