import { host } from "./host";

/** Tells the host's watchdog that the page is alive; never throws. */
export function heartbeat(): void {
  if (!host.present()) return;
  host.invoke("heartbeat").catch((error: unknown) => {
    console.error("[HEARTBEAT] Error sending heartbeat:", error);
  });
}
