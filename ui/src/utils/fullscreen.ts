import { host } from "./host";

export type FullscreenWish = "on" | "off" | "toggle";

/**
 * Full screen for the kiosk. Requests not made by the user are skipped in a
 * plain browser and in a development build of the host.
 */
export async function setFullscreen(
  wish: FullscreenWish,
  userRequested: boolean,
): Promise<void> {
  if (!host.present()) {
    if (!userRequested) return;
    const on = wish === "toggle" ? !document.fullscreenElement : wish === "on";
    if (on) await document.documentElement.requestFullscreen();
    else if (document.fullscreenElement) await document.exitFullscreen();
    return;
  }
  if (!userRequested && (await host.invoke("get_is_dev")) === true) return;
  const on = wish === "toggle" ? !(await host.isFullscreen()) : wish === "on";
  await host.setFullscreen(on);
  await host.setCursorVisible(!on);
  if (on) await host.setFocus();
}
