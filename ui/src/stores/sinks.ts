// The page's stores as the lower layer's start-up and listeners take them:
// lib never imports a store, the caller hands these over.
import { appState } from "./appstate.svelte";
import { changesStore } from "./changes.svelte";
import { informationsStore } from "./informations.svelte";
import { liveStore } from "./live.svelte";
import { updateLoadingScreen } from "./loadingscreen.svelte";
import { overlayAlertStore } from "./overlayalert.svelte";
import type { ContentSinks } from "../lib/contentlisteners";
import type { StartupSinks } from "../lib/startup";

/** The stores that the four content listeners fill. */
export const contentSinks: Readonly<ContentSinks> = Object.freeze({
  changes: changesStore,
  informations: informationsStore,
  live: liveStore,
  overlayAlert: overlayAlertStore,
});

/** Everything the start-up writes to. */
export const startupSinks: Readonly<StartupSinks> = Object.freeze({
  updateLoadingScreen,
  killSwitch: appState,
  content: contentSinks,
});
