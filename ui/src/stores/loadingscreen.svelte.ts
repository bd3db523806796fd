// What the loading screen shows. The page changes it only through
// updateLoadingScreen (lib/loadingcontroller), which adds what the page does
// about it.
import { appState } from "./appstate.svelte";
import { createLoadingController } from "../lib/loadingcontroller";
import type { LoadingErrorKind } from "../lib/types";

/** The length of the screen's opacity transition. */
export const FADE_OUT_MS = 500;

class LoadingScreen {
  #screenOpacity = $state(1);
  #screenDisplay = $state<"flex" | "none">("flex");
  #errorIcon = $state<LoadingErrorKind | "">("");
  #text = $state("");
  #showProgress = $state(true);
  #progress = $state(0);

  get screenOpacity(): number {
    return this.#screenOpacity;
  }
  get screenDisplay(): "flex" | "none" {
    return this.#screenDisplay;
  }
  get errorIcon(): LoadingErrorKind | "" {
    return this.#errorIcon;
  }
  get text(): string {
    return this.#text;
  }
  get showProgress(): boolean {
    return this.#showProgress;
  }
  get progress(): number {
    return this.#progress;
  }

  /** Shows an error instead of the progress; only the sign-in errors keep a text. */
  showError(kind: LoadingErrorKind, text?: string): void {
    this.#errorIcon = kind;
    this.#showProgress = false;
    this.#screenDisplay = "flex";
    // An error during a fade-out must not stay invisible.
    this.#screenOpacity = 1;
    this.#text =
      kind === "unauthorizeddevice" || kind === "tokenerror"
        ? (text ?? "")
        : "";
  }

  /** Fades the screen out; an error keeps it, even one that comes during the fade. */
  fadeOut(): void {
    if (this.#errorIcon !== "") return;
    this.#screenOpacity = 0;
    setTimeout(() => {
      if (this.#errorIcon !== "") return;
      this.#screenDisplay = "none";
      this.#screenOpacity = 1;
    }, FADE_OUT_MS);
  }

  setProgress(progress: number): void {
    this.#progress = progress;
  }

  /** Back to the screen of a fresh page load. */
  reset(): void {
    this.#screenOpacity = 1;
    this.#screenDisplay = "flex";
    this.#errorIcon = "";
    this.#text = "";
    this.#showProgress = true;
    this.#progress = 0;
  }
}

export const loadingScreen = new LoadingScreen();

/** The page's one way to change the loading screen. */
export const updateLoadingScreen = createLoadingController(
  loadingScreen,
  appState,
);
