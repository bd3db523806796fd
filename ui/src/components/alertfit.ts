// The alert's text as large as the window lets the whole of it be, start and
// end on screen at any length. It is drawn at once at a first guess from its
// length and corrected before the frame is painted: nothing of the fit hides
// or holds back the alert, and a fault in it leaves the guess on screen.
import {
  ALERT_CEILING_PX,
  largestFitting,
  provisionalSize,
  REFERENCE_LINES,
  scaled,
  SHRINK_FLOOR_PX,
} from "../lib/textfit";

const SIZE = "--alert-size";
/** The share of the window's height a first guess gives the text (the icon takes some). */
const GUESS_HEIGHT_SHARE = 0.55;
/** The text's share of the window's width (its max-width). */
const TEXT_WIDTH_SHARE = 0.9;

/**
 * Sizes `text`, drawn inside the full-window `dialog`, now, when the window
 * changes size and when fonts load; until the returned function is called.
 */
export function fitAlertText(
  dialog: HTMLElement,
  text: HTMLElement,
): () => void {
  const ceiling = () =>
    scaled(ALERT_CEILING_PX, window.innerHeight || REFERENCE_LINES);
  const set = (px: number) => text.style.setProperty(SIZE, `${px}px`);

  const fit = () => {
    try {
      const box = dialog.getBoundingClientRect();
      // Not laid out yet (the dialog opens after this runs): the window's
      // size change when it does brings the fit.
      if (box.width === 0 || box.height === 0) return;
      const style = getComputedStyle(dialog);
      const top = box.top + parseFloat(style.paddingTop);
      const bottom = box.bottom - parseFloat(style.paddingBottom);
      const fits = (px: number) => {
        set(px);
        const drawn = text.getBoundingClientRect();
        return (
          drawn.top >= top - 1 &&
          drawn.bottom <= bottom + 1 &&
          drawn.left >= box.left - 1 &&
          drawn.right <= box.right + 1 &&
          text.scrollWidth <= text.clientWidth + 1
        );
      };
      set(largestFitting(fits, SHRINK_FLOOR_PX, ceiling()) ?? SHRINK_FLOOR_PX);
    } catch (error) {
      console.error("[ALERT] Fitting the alert's text failed:", error);
    }
  };

  set(
    provisionalSize(
      text.textContent ?? "",
      window.innerWidth * TEXT_WIDTH_SHARE,
      window.innerHeight * GUESS_HEIGHT_SHARE,
      ceiling(),
    ),
  );
  fit();
  // Resize observers report after layout and before paint, once a frame.
  const sizes =
    typeof ResizeObserver === "function" ? new ResizeObserver(fit) : null;
  sizes?.observe(dialog);
  document.fonts?.addEventListener("loadingdone", fit);
  return () => {
    sizes?.disconnect();
    document.fonts?.removeEventListener("loadingdone", fit);
  };
}
