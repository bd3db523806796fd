// How characters come out on a page in Chromium: which fonts drew an
// element's text, and for chosen characters the width they were drawn at
// beside a codepoint no font has (drawn as the missing-glyph box) and how
// many of their pixels carry colour. document.fonts.check() proves nothing
// here: it answers true for a family that is not installed at all.
import type { Locator } from "playwright-core";

export interface DrawnGlyph {
  glyph: string;
  /** The drawn advance, in CSS pixels. */
  width: number;
  /** Pixels whose channels differ by more than 80: colour, not grey ink. */
  colouredPixels: number;
}

export interface DrawnText {
  /** The width of U+10FFFD drawn at the same place. */
  missingWidth: number;
  glyphs: DrawnGlyph[];
}

/** Measures `glyphs`, each found in the text under `element`. */
export async function drawnGlyphs(
  element: Locator,
  glyphs: string[],
): Promise<DrawnText> {
  const measured = await element.evaluate((root, wanted) => {
    const nodes: Text[] = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) nodes.push(walker.currentNode as Text);
    const rectOf = (node: Text, start: number, length: number) => {
      const range = document.createRange();
      range.setStart(node, start);
      range.setEnd(node, start + length);
      const { x, y, width, height } = range.getBoundingClientRect();
      return { x, y, width, height };
    };
    const rects = wanted.map((glyph) => {
      const node = nodes.find((text) => text.data.includes(glyph));
      if (!node) throw new Error(`${glyph} is not in the element's text`);
      return rectOf(node, node.data.indexOf(glyph), glyph.length);
    });
    // The box for a codepoint no font has, in the same font and size.
    const missing = document.createTextNode("\u{10FFFD}");
    nodes[0]!.after(missing);
    const missingWidth = rectOf(missing, 0, missing.data.length).width;
    missing.remove();
    return { rects, missingWidth };
  }, glyphs);

  const page = element.page();
  const shots = await Promise.all(
    measured.rects.map(async (rect) =>
      (
        await page.screenshot({
          clip: rect,
          animations: "disabled",
          caret: "hide",
        })
      ).toString("base64"),
    ),
  );
  // The page's policy is none of this: the pixels are read in a blank page.
  const scratch = await page.context().newPage();
  try {
    const coloured = await scratch.evaluate(async (pngs) => {
      const counts: number[] = [];
      for (const png of pngs) {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext("2d")!;
        context.drawImage(image, 0, 0);
        const { data } = context.getImageData(0, 0, image.width, image.height);
        let count = 0;
        for (let i = 0; i < data.length; i += 4) {
          const [r, g, b] = [data[i]!, data[i + 1]!, data[i + 2]!];
          if (Math.max(r, g, b) - Math.min(r, g, b) > 80) count++;
        }
        counts.push(count);
      }
      return counts;
    }, shots);
    return {
      missingWidth: measured.missingWidth,
      glyphs: glyphs.map((glyph, i) => ({
        glyph,
        width: measured.rects[i]!.width,
        colouredPixels: coloured[i]!,
      })),
    };
  } finally {
    await scratch.close();
  }
}

/** The fonts Chromium drew the element's own text with, and their glyph counts. */
export async function platformFonts(
  element: Locator,
): Promise<Record<string, number>> {
  const page = element.page();
  const marker = `glyphs-${Math.random().toString(36).slice(2)}`;
  await element.evaluate(
    (node, id) => node.setAttribute("data-probe", id),
    marker,
  );
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", {
      nodeId: root.nodeId,
      selector: `[data-probe="${marker}"]`,
    });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return Object.fromEntries(
      fonts.map((font) => [font.familyName, font.glyphCount]),
    );
  } finally {
    await cdp.detach();
    await element.evaluate((node) => node.removeAttribute("data-probe"));
  }
}
