import { describe, expect, it } from "vitest";
import { sanitizeHtml } from "../../src/utils/sanitize";
import { XSS_VECTORS } from "../support/xss-vectors";

describe("sanitizeHtml", () => {
  it.each(XSS_VECTORS)("removes %s", (_name, html) => {
    const clean = sanitizeHtml(html);
    expect(clean).not.toMatch(
      /<script|<iframe|<object|<svg|<style|\bon\w+=|javascript:/i,
    );
  });

  it("keeps formatting", () => {
    expect(sanitizeHtml("<b>Teremcsere:</b> 101 -> 204<br><i>ma</i>")).toBe(
      "<b>Teremcsere:</b> 101 -&gt; 204<br><i>ma</i>",
    );
  });
});
