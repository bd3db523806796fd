import { host } from "./host";

/** Tells the host's watchdog that the page is alive; never throws. */
export function heartbeat(): void {
  if (!host.present()) return;
  host.invoke("heartbeat").catch((error: unknown) => {
    console.error("[HEARTBEAT] Error sending heartbeat:", error);
  });
}

/** Switches the host's watchdog on or off; never throws. */
export function setHeartbeatCheck(active: boolean, reason: string): void {
  if (!host.present()) return;
  host
    .invoke("set_heartbeat_check_active", { active, reason })
    .catch((error: unknown) =>
      console.error("[HEARTBEAT] Could not switch the check:", error),
    );
}
