// What the loading screen shows. Changed through updateLoadingScreen
// (lib/loadingcontroller), which adds what the page does about it.

export type LoadingErrorKind =
  "exclamationmark" | "nowifi" | "unauthorizeddevice" | "tokenerror";

/** The length of the screen's opacity transition. */
export const FADE_OUT_MS = 500;

export const loadingScreenOptions = $state({
  _screenOpacity: 1,
  _screenDisplay: "flex" as "flex" | "none",
  errorIcon: "" as LoadingErrorKind | "",
  text: "",
  showProgress: true,
  progress: 0,
});

/** Shows an error instead of the progress; only the sign-in errors keep a text. */
export function showLoadingError(kind: LoadingErrorKind, text?: string): void {
  loadingScreenOptions.errorIcon = kind;
  loadingScreenOptions.showProgress = false;
  loadingScreenOptions._screenDisplay = "flex";
  // An error during a fade-out must not stay invisible.
  loadingScreenOptions._screenOpacity = 1;
  loadingScreenOptions.text =
    kind === "unauthorizeddevice" || kind === "tokenerror" ? (text ?? "") : "";
}

/** Fades the screen out; an error keeps it, even one that comes during the fade. */
export function fadeOutLoadingScreen(): void {
  if (loadingScreenOptions.errorIcon !== "") return;
  loadingScreenOptions._screenOpacity = 0;
  setTimeout(() => {
    if (loadingScreenOptions.errorIcon !== "") return;
    loadingScreenOptions._screenDisplay = "none";
    loadingScreenOptions._screenOpacity = 1;
  }, FADE_OUT_MS);
}

export function setLoadingProgress(progress: number): void {
  loadingScreenOptions.progress = progress;
}
