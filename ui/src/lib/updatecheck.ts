// The two functions alone: the whole package is ten times their size.
import { gte } from "../utils/semver";
import { valid } from "../utils/semver";
import { managementFetch } from "./managementfetch";
import { getDeviceId, host } from "../utils/host";
import {
  encryptedLocalStorage,
  getProtectedSetting,
} from "../utils/localstorage";
import { reportError } from "../utils/crashreport";
import { page } from "../utils/page";
import { settings } from "../utils/settings";

export interface PublishedPackage {
  version: string;
  url: string;
  sha256: string;
  min_protocol?: { crab?: unknown };
}

export type UpdateDecision = "incompatible" | "latest" | "update";

/** A number, or a text that reads as a decimal number; anything else gives NaN. */
function protocolNumber(value: unknown): number {
  if (typeof value === "number") return value;
  if (typeof value === "string" && value.trim() !== "") return Number(value);
  return Number.NaN;
}

/** Throws on a version text that is not a semantic version. */
export function decideUpdate(
  current: string,
  hostProtocol: number,
  offered: PublishedPackage,
): UpdateDecision {
  const required = protocolNumber(offered.min_protocol?.crab);
  if (hostProtocol < required) return "incompatible";
  if (typeof offered.version !== "string" || !valid(offered.version)) {
    throw new TypeError(
      `Offered version is not a semantic version: ${String(offered.version)}`,
    );
  }
  if (!valid(current))
    throw new TypeError(
      `Current version is not a semantic version: ${current}`,
    );
  return gte(current, offered.version) ? "latest" : "update";
}

/** Asks the management server for a newer interface package and has the host install it. */
export async function checkForUpdates(): Promise<void> {
  if (!host.present()) return;
  const enabledFeatures = getProtectedSetting<{ updatesInClient?: unknown }>(
    "enabledFeatures",
  );
  if (enabledFeatures === null || enabledFeatures.updatesInClient !== true)
    return;
  try {
    const deviceId = await getDeviceId();
    const response = await managementFetch(
      settings,
      "/updates/spa",
      "svelte",
      deviceId,
      3,
    );
    const body = (await response.json()) as {
      stable?: PublishedPackage;
    } | null;
    const stable = body?.stable;
    if (!stable) throw new Error("The update answer has no stable package");
    const current = String(encryptedLocalStorage.get("e-version"));
    const hostProtocol = Number(await host.invoke("get_protocol_version"));

    const decision = decideUpdate(current, hostProtocol, stable);
    if (decision === "incompatible") {
      console.warn(
        "[UPDATE] Update not possible due to incompatible protocol version.",
      );
      return;
    }
    if (decision === "latest") {
      console.debug("[UPDATE] We have the latest version.");
      return;
    }
    console.log(
      `[UPDATE] Update checks passed, initiating update to version ${stable.version} from current ${current}.`,
    );
    if (typeof stable.url !== "string" || typeof stable.sha256 !== "string") {
      throw new Error("The offered package has no url or sha256");
    }
    const installed = await host.invoke("get_zip_update", {
      url: stable.url,
      sha256: stable.sha256,
    });
    if (installed !== true)
      throw new Error("The host could not install the interface package");
  } catch (error) {
    console.error("[UPDATE] Failed to fetch updates.", error);
    reportError(error);
  }
}

let failedInstallReported = false;

/** The host's answer after an install: only a package that is in place is worth a
 * reload. A failed one keeps this page; reloading would ask again, fail again and
 * loop for as long as the published package stays bad. */
export function onUpdateCompleted(installed: unknown): void {
  if (installed === true) {
    console.log("[UPDATE] Update completed, reloading...");
    page.reload();
    return;
  }
  console.error(
    "[UPDATE] The update was not installed; staying on the current page.",
    installed,
  );
  if (failedInstallReported) return;
  failedInstallReported = true;
  reportError(new Error("[UPDATE] The update was not installed"), {
    installed,
  });
}

export function listenForInstalledUpdates(): void {
  if (!host.present()) return;
  host
    .listen("update:completed", (event) => onUpdateCompleted(event.payload))
    .catch((error: unknown) =>
      console.error("[UPDATE] Could not listen for update:completed:", error),
    );
}
