import {
  eventHandlerSystem,
  type EventHandlerSystem,
} from "./eventHandlerSystem";
import { checkForUpdates } from "./updatecheck";
import { host } from "../utils/host";
import { page } from "../utils/page";

/** The cloud commands this front end answers. */
export function registerCommandHandlers(
  system: Pick<EventHandlerSystem, "register"> = eventHandlerSystem,
): void {
  system.register("spa:reload", () => page.reload());
  // The command is acknowledged before it runs, so a failed clearing must not
  // also cost the reload.
  system.register("spa:hard_reload", async () => {
    try {
      if (host.present()) await host.clearAllBrowsingData();
    } catch (error) {
      console.error(
        "[COMMAND] Clearing the browsing data failed; reloading anyway:",
        error,
      );
    } finally {
      page.reload();
    }
  });
  system.register("update:force_check", async () => {
    if (host.present()) await checkForUpdates();
  });
}
