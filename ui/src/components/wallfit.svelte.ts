// Lays the display's text out as large as the wall allows. The changes and
// the notices share one text size between TEXT_FLOOR_PX and TEXT_CEILING_PX
// (scaled to the screen's lines) and the width of the screen in the ratio
// that lets that size be largest; then each grows alone while it fits. A
// widget whose items do not fit even at the floor shows them in pages at the
// floor, one page every PAGE_INTERVAL_MS. The live broadcast's text shrinks
// until the whole of it fits its row (at most a third of the wall).
//
// Sizes are found by laying them out and measuring (a binary search on a
// custom property). A fit runs in an animation frame after the items, the
// wall's size or the fonts change, at most once per frame, and never
// otherwise: the display idles for hours.
import { createContext } from "svelte";
import {
  firstFitting,
  largestFitting,
  LIVE_CEILING_PX,
  packPages,
  PAGE_INTERVAL_MS,
  scaled,
  SHRINK_FLOOR_PX,
  splitPages,
  TEXT_CEILING_PX,
  TEXT_FLOOR_PX,
  type PageRange,
} from "../lib/textfit";

export type PagedWidget = "informations" | "changes";

/** Which of a widget's pages is on screen (its header shows it when there are several). */
export interface WidgetView {
  /** The page on screen, from 0. */
  page: number;
  pages: number;
}

/** The notices' share of the width beside the changes, in percent: the choices. */
const SHARES = [25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75];
/** Marks what never starts a fit: the widgets' headers (their counts and pages). */
export const FIT_IGNORE = "data-fit-ignore";

const WIDGETS: readonly PagedWidget[] = ["informations", "changes"];

interface WidgetBoxes {
  list: HTMLElement;
  items: HTMLElement[];
}

/** Laid out within its box, to 1 px (sizes in between are rounded). */
function fits(element: HTMLElement): boolean {
  return (
    element.scrollHeight <= element.clientHeight + 1 &&
    element.scrollWidth <= element.clientWidth + 1
  );
}

/**
 * A list's shown items all lie within it, each whole in one column. WebKit
 * counts no columns beyond the list's width in its scroll width, so the
 * items' own boxes are checked too.
 */
function listFits(list: HTMLElement): boolean {
  if (!fits(list)) return false;
  const box = list.getBoundingClientRect();
  for (const item of list.children) {
    if (!(item instanceof HTMLElement) || item.hidden) continue;
    const parts = item.getClientRects();
    if (parts.length > 1) return false;
    const part = parts[0];
    if (
      part &&
      (part.left < box.left - 1 ||
        part.right > box.right + 1 ||
        part.top < box.top - 1 ||
        part.bottom > box.bottom + 1)
    )
      return false;
  }
  return true;
}

function setSize(element: HTMLElement, name: string, px: number): void {
  element.style.setProperty(name, `${px}px`);
}

/**
 * The pages of a list at its size: every item measured in one layout as a
 * column holds it, the pages worked out from the heights (lib/textfit's
 * packPages), then each laid out to check; should the browser's columns
 * disagree, the rest is split by laying out (splitPages).
 */
function pagesOf({ list, items }: WidgetBoxes): PageRange[] {
  if (items.length === 0) return [];
  showRange(items, { start: 0, end: items.length });
  const columnWidth = items[0]!.getBoundingClientRect().width;
  const gap = parseFloat(getComputedStyle(list).columnGap) || 0;
  const columns = Math.max(
    1,
    Math.round((list.clientWidth + gap) / (columnWidth + gap)),
  );
  const height = list.clientHeight;
  list.style.setProperty("columns", "auto");
  list.style.setProperty("width", `${columnWidth}px`);
  const heights = items.map((item) => item.getBoundingClientRect().height);
  list.style.removeProperty("columns");
  list.style.removeProperty("width");

  const pages: PageRange[] = [];
  for (const range of packPages(heights, columns, height)) {
    showRange(items, range);
    if (listFits(list)) {
      pages.push(range);
      continue;
    }
    const { start } = range;
    const rest = splitPages(items.length - start, (from, to) => {
      showRange(items, { start: start + from, end: start + to });
      return listFits(list);
    });
    pages.push(
      ...rest.map((page) => ({
        start: start + page.start,
        end: start + page.end,
      })),
    );
    break;
  }
  return pages;
}

/** The list's items (DataItem's boxes), in their order. */
function itemsOf(list: HTMLElement): HTMLElement[] {
  return [...list.children].filter(
    (child): child is HTMLElement =>
      child instanceof HTMLElement && child.classList.contains("item"),
  );
}

/** Shows the items of `range` and hides the others. */
function showRange(items: HTMLElement[], { start, end }: PageRange): void {
  items.forEach((item, index) => {
    const hidden = index < start || index >= end;
    if (item.hidden !== hidden) item.hidden = hidden;
  });
}

export class WallFit {
  #views = $state<Record<PagedWidget, WidgetView>>({
    informations: { page: 0, pages: 1 },
    changes: { page: 0, pages: 1 },
  });
  #pages: Record<PagedWidget, PageRange[]> = { informations: [], changes: [] };
  #frame: number | null = null;
  #pageTimer: ReturnType<typeof setTimeout> | null = null;
  #root: HTMLElement | null = null;

  view(widget: PagedWidget): WidgetView {
    return this.#views[widget];
  }

  /**
   * Follows the display's `root` (the element around the widget grid; the
   * columns' split is set there) until the returned function is called.
   */
  readonly attach = (root: HTMLElement): (() => void) => {
    this.#root = root;
    const grid = root.querySelector<HTMLElement>(":scope > .widget-grid");
    const schedule = () => this.#schedule();
    // The font's own events bring the fit even while it reads "loading" (in
    // WebKit at least while loadingdone is dispatched).
    const fontsChanged = () => this.#schedule(true);
    const mutations = new MutationObserver((records) => {
      // The page shown follows the fit; it never starts one.
      if (
        records.some(
          (record) =>
            !(
              record.target instanceof Element
                ? record.target
                : record.target.parentElement
            )?.closest(`[${FIT_IGNORE}]`),
        )
      )
        schedule();
    });
    const sizes =
      typeof ResizeObserver === "function"
        ? new ResizeObserver(schedule)
        : null;
    if (grid) {
      mutations.observe(grid, {
        childList: true,
        subtree: true,
        characterData: true,
      });
      sizes?.observe(grid);
    }
    document.fonts?.addEventListener("loadingdone", fontsChanged);
    document.fonts?.addEventListener("loadingerror", fontsChanged);
    schedule();
    return () => {
      mutations.disconnect();
      sizes?.disconnect();
      document.fonts?.removeEventListener("loadingdone", fontsChanged);
      document.fonts?.removeEventListener("loadingerror", fontsChanged);
      if (this.#frame !== null) cancelAnimationFrame(this.#frame);
      this.#frame = null;
      this.#stopPaging();
      this.#root = null;
    };
  };

  #schedule(fontsChanged = false): void {
    if (this.#frame !== null || typeof requestAnimationFrame !== "function")
      return;
    // Text measured in a fallback font would be measured again once the
    // font has come (loadingdone, or loadingerror when it does not).
    if (!fontsChanged && document.fonts?.status === "loading") return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = null;
      // A fault leaves the sizes as they were; the next change tries again.
      try {
        this.#fit();
      } catch (error) {
        console.error("[DISPLAY] Fitting the wall's text failed:", error);
      }
    });
  }

  #fit(): void {
    const root = this.#root;
    const grid = root?.querySelector<HTMLElement>(":scope > .widget-grid");
    if (!root || !grid) return;
    const boxes: Partial<Record<PagedWidget, WidgetBoxes>> = {};
    for (const widget of WIDGETS) {
      const list = grid.querySelector<HTMLElement>(
        `:scope > .${widget}-widget .${widget}-list`,
      );
      if (!list) continue;
      const items = itemsOf(list);
      showRange(items, { start: 0, end: items.length });
      boxes[widget] = { list, items };
    }
    const pages: Record<PagedWidget, PageRange[]> = {
      informations: [],
      changes: [],
    };
    // Not laid out (in a hidden view, or no layout at all): nothing to fit.
    const lines = window.innerHeight;
    if (grid.clientWidth > 0 && grid.clientHeight > 0 && lines > 0) {
      this.#fitLive(grid, lines);
      Object.assign(pages, this.#fitWidgets(root, boxes, lines));
    }
    this.#show(boxes, pages);
  }

  /** The broadcast's text as large as its row lets the whole of it be. */
  #fitLive(grid: HTMLElement, lines: number): void {
    const panel = grid.querySelector<HTMLElement>(":scope > .live-widget");
    const text = panel?.querySelector<HTMLElement>(".live-content");
    if (!panel || !text) return;
    const size = (px: number) => {
      setSize(text, "--live-size", px);
      return fits(panel);
    };
    const ceiling = scaled(LIVE_CEILING_PX, lines);
    size(largestFitting(size, SHRINK_FLOOR_PX, ceiling) ?? SHRINK_FLOOR_PX);
  }

  /** Sizes both widgets; returns the pages of those that do not fit at the floor. */
  #fitWidgets(
    root: HTMLElement,
    boxes: Partial<Record<PagedWidget, WidgetBoxes>>,
    lines: number,
  ): Partial<Record<PagedWidget, PageRange[]>> {
    const floor = scaled(TEXT_FLOOR_PX, lines);
    const ceiling = scaled(TEXT_CEILING_PX, lines);
    const { informations, changes } = boxes;
    const present = [informations, changes].filter(
      (box): box is WidgetBoxes => box !== undefined,
    );
    const setShare = (share: number | null) => {
      if (share === null) {
        root.style.removeProperty("--informations-columns");
        root.style.removeProperty("--changes-columns");
        return;
      }
      root.style.setProperty("--informations-columns", `${share}fr`);
      root.style.setProperty("--changes-columns", `${100 - share}fr`);
    };
    const sizeAll = (px: number) =>
      present.forEach(({ list }) => setSize(list, "--fit-size", px));
    const grow = (box: WidgetBoxes, from: number) => {
      const size = (px: number) => {
        setSize(box.list, "--fit-size", px);
        return listFits(box.list);
      };
      size(largestFitting(size, from, ceiling) ?? from);
    };
    const paged = (box: WidgetBoxes) => {
      setSize(box.list, "--fit-size", floor);
      const ranges = pagesOf(box);
      showRange(box.items, { start: 0, end: box.items.length });
      return ranges;
    };

    if (!informations || !changes) {
      setShare(null);
      const result: Partial<Record<PagedWidget, PageRange[]>> = {};
      for (const widget of WIDGETS) {
        const box = boxes[widget];
        if (!box) continue;
        const size = (px: number) => {
          setSize(box.list, "--fit-size", px);
          return listFits(box.list);
        };
        const fitted = largestFitting(size, floor, ceiling);
        if (fitted === null) result[widget] = paged(box);
        else size(fitted);
      }
      return result;
    }

    // The notices fit from some share of the width on, the changes up to some.
    const informationsFrom = () =>
      firstFitting(SHARES, (share) => {
        setShare(share);
        return listFits(informations.list);
      });
    const changesUpTo = () => {
      const found = firstFitting([...SHARES].reverse(), (share) => {
        setShare(share);
        return listFits(changes.list);
      });
      return found === null ? null : SHARES.length - 1 - found;
    };
    const bothFit = (px: number) => {
      sizeAll(px);
      const from = informationsFrom();
      if (from === null) return false;
      setShare(SHARES[from]!);
      return listFits(changes.list);
    };

    const common = largestFitting(bothFit, floor, ceiling);
    if (common !== null) {
      sizeAll(common);
      const from = informationsFrom() ?? 0;
      const upTo = Math.max(from, changesUpTo() ?? from);
      setShare(SHARES[Math.floor((from + upTo) / 2)]!);
      grow(informations, common);
      grow(changes, common);
      return {};
    }

    // Even the floor does not fit both: the one that fits alone keeps its
    // items together in the least width, the other pages in the rest.
    sizeAll(floor);
    const from = informationsFrom();
    const upTo = changesUpTo();
    const changesRoom = from === null ? -1 : 100 - SHARES[from]!;
    const informationsRoom = upTo === null ? -1 : SHARES[upTo]!;
    if (changesRoom < 0 && informationsRoom < 0) {
      setShare(50);
      return { informations: paged(informations), changes: paged(changes) };
    }
    if (changesRoom >= informationsRoom) {
      setShare(SHARES[from!]!);
      return { changes: paged(changes) };
    }
    setShare(SHARES[upTo!]!);
    return { informations: paged(informations) };
  }

  /** Puts each widget's current page on screen (all its items when it has one). */
  #show(
    boxes: Partial<Record<PagedWidget, WidgetBoxes>>,
    pages: Record<PagedWidget, PageRange[]>,
  ): void {
    let paging = false;
    for (const widget of WIDGETS) {
      const box = boxes[widget];
      const ranges = pages[widget];
      const before = this.#pages[widget];
      const samePages =
        before.length === ranges.length &&
        before.every(
          (range, index) =>
            range.start === ranges[index]!.start &&
            range.end === ranges[index]!.end,
        );
      // A page in view stays while the pages are the same.
      const page = samePages ? this.#views[widget].page : 0;
      this.#pages[widget] = ranges;
      if (box && ranges.length > 1) {
        showRange(box.items, ranges[page]!);
        paging = true;
      }
      if (!samePages) this.#stopPaging();
      this.#setView(widget, {
        page: ranges.length > 1 ? page : 0,
        pages: Math.max(1, ranges.length),
      });
    }
    if (paging) this.#startPaging();
    else this.#stopPaging();
  }

  #setView(widget: PagedWidget, view: WidgetView): void {
    const now = this.#views[widget];
    if (now.page !== view.page || now.pages !== view.pages)
      this.#views[widget] = view;
  }

  #startPaging(): void {
    if (this.#pageTimer !== null) return;
    this.#pageTimer = setTimeout(() => {
      this.#pageTimer = null;
      this.#turnPages();
    }, PAGE_INTERVAL_MS);
  }

  #stopPaging(): void {
    if (this.#pageTimer !== null) clearTimeout(this.#pageTimer);
    this.#pageTimer = null;
  }

  /** The next page of each paged widget, the first after the last. */
  #turnPages(): void {
    const root = this.#root;
    if (!root) return;
    let paging = false;
    for (const widget of WIDGETS) {
      const ranges = this.#pages[widget];
      if (ranges.length < 2) continue;
      const list = root.querySelector<HTMLElement>(
        `.widget-grid > .${widget}-widget .${widget}-list`,
      );
      if (!list) continue;
      const page = (this.#views[widget].page + 1) % ranges.length;
      showRange(itemsOf(list), ranges[page]!);
      this.#setView(widget, { ...this.#views[widget], page });
      paging = true;
    }
    if (paging) this.#startPaging();
  }
}

export const [getWallFit, setWallFit] = createContext<WallFit>();
