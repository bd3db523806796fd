// How large the wall's text may be, and the searches that find the largest
// size that fits. The sizes are for a 1080-line screen and scale with the
// screen's lines: the walls are 55" panels, so a 4K one draws each pixel at
// half the size of a full HD one. The measuring itself (laying a size out and
// asking whether it fits) is the caller's.

/** The number of lines the sizes below are given for. */
export const REFERENCE_LINES = 1080;

/**
 * Change and notice text: no smaller than this (capitals of about 16' of arc
 * at 3 m on a 55" full HD panel, the usual minimum for reading) ...
 */
export const TEXT_FLOOR_PX = 30;
/** ... and no larger than this, however few items there are. */
export const TEXT_CEILING_PX = 56;
/** The live broadcast's text at its largest; a long one shrinks to fit. */
export const LIVE_CEILING_PX = 35;
/** The alert's text at its largest; a long one shrinks to fit. */
export const ALERT_CEILING_PX = 96;
/**
 * Live and alert texts are never cut: they shrink down to this, which no text
 * of their 2,000 characters needs on a screen of 720 lines or more.
 */
export const SHRINK_FLOOR_PX = 6;
/** How long a page of changes or notices stays before the next one. */
export const PAGE_INTERVAL_MS = 8000;
/** The searches stop at this step. */
export const SIZE_STEP_PX = 0.5;

/** A size for a 1080-line screen on a screen of `lines` lines. */
export function scaled(px: number, lines: number): number {
  return roundToStep((px * lines) / REFERENCE_LINES);
}

function roundToStep(px: number): number {
  return Math.round(px / SIZE_STEP_PX) * SIZE_STEP_PX;
}

/**
 * The largest size from `min` to `max` (in steps of SIZE_STEP_PX) at which
 * `fits` holds, or null when it does not hold even at `min`. `fits` is taken
 * to hold below any size at which it holds.
 */
export function largestFitting(
  fits: (size: number) => boolean,
  min: number,
  max: number,
): number | null {
  const steps = Math.max(0, Math.floor((max - min) / SIZE_STEP_PX));
  const size = (step: number) => min + step * SIZE_STEP_PX;
  if (fits(size(steps))) return size(steps);
  if (steps === 0 || !fits(min)) return null;
  let fitting = 0;
  let failing = steps;
  while (failing - fitting > 1) {
    const middle = Math.floor((fitting + failing) / 2);
    if (fits(size(middle))) fitting = middle;
    else failing = middle;
  }
  return size(fitting);
}

/**
 * The first index of `choices` (ordered so that a later choice fits whenever
 * an earlier one does) at which `fits` holds, or null when none does.
 */
export function firstFitting<T>(
  choices: readonly T[],
  fits: (choice: T) => boolean,
): number | null {
  let failing = -1;
  let fitting = choices.length;
  while (fitting - failing > 1) {
    const middle = Math.floor((failing + fitting) / 2);
    if (fits(choices[middle]!)) fitting = middle;
    else failing = middle;
  }
  return fitting === choices.length ? null : fitting;
}

/** A page: the items from `start` up to, not including, `end`. */
export interface PageRange {
  start: number;
  end: number;
}

/**
 * Splits `count` items into pages in their order, each as long as
 * `fits(start, end)` allows. An item that does not fit even alone gets a page
 * of its own (its box cuts it).
 */
export function splitPages(
  count: number,
  fits: (start: number, end: number) => boolean,
): PageRange[] {
  const pages: PageRange[] = [];
  let start = 0;
  while (start < count) {
    const ends = Array.from(
      { length: count - start },
      (_, index) => count - index,
    );
    // Ends from the longest page down: the first that fits is the longest.
    const found = firstFitting(ends, (end) => fits(start, end));
    const end = found === null ? start + 1 : ends[found]!;
    pages.push({ start, end });
    start = end;
  }
  return pages;
}

/**
 * Splits items of the given heights into pages of `columns` columns of
 * `height`, filling each column top to bottom before the next: each page as
 * full as it goes, an item taller than a column on a page of its own. A
 * page that fits this way fits the browser's balanced columns too.
 */
export function packPages(
  heights: readonly number[],
  columns: number,
  height: number,
): PageRange[] {
  const pages: PageRange[] = [];
  let start = 0;
  while (start < heights.length) {
    let end = start;
    let column = 0;
    let used = 0;
    while (end < heights.length) {
      const item = heights[end]!;
      if (used + item <= height + 1) {
        used += item;
        end++;
      } else if (used > 0 && column + 1 < columns) {
        column++;
        used = 0;
      } else break;
    }
    if (end === start) end = start + 1;
    pages.push({ start, end });
    start = end;
  }
  return pages;
}

/**
 * A first guess of the alert's text size, drawn before it is measured: the
 * area of `width` × `height` shared among the text's characters, each about
 * 0.8 em² of bold text with its line spacing and ragged line ends.
 */
export function provisionalSize(
  text: string,
  width: number,
  height: number,
  max: number,
): number {
  const characters = Math.max(1, [...text].length);
  const size = Math.sqrt((width * height) / (characters * 0.8));
  return Math.min(max, Math.max(SHRINK_FLOOR_PX, Math.floor(size)));
}
