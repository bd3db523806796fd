import { eventHandlerSystem } from "./eventHandlerSystem";
import { checkForUpdates } from "./updatecheck";
import { host } from "../utils/host";
import { page } from "../utils/page";

/** The cloud commands this front end answers. */
export function registerCommandHandlers(): void {
  eventHandlerSystem.register("spa:reload", () => page.reload());
  eventHandlerSystem.register("spa:hard_reload", async () => {
    if (host.present()) await host.clearAllBrowsingData();
    page.reload();
  });
  eventHandlerSystem.register("update:force_check", async () => {
    if (host.present()) await checkForUpdates();
  });
}
