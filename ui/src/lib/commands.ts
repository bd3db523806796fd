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
  system.register("spa:hard_reload", async () => {
    if (host.present()) await host.clearAllBrowsingData();
    page.reload();
  });
  system.register("update:force_check", async () => {
    if (host.present()) await checkForUpdates();
  });
}
