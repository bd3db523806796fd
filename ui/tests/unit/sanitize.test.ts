import { describe, expect, it } from "vitest";
import { ALLOWED_TAGS, sanitizeHtml } from "../../src/utils/sanitize";
import { HOSTILE_HTML, LONG_HTML, RECEIVER } from "../support/hostile-html";
import { XSS_VECTORS } from "../support/xss-vectors";

const ALL_VECTORS: [string, string][] = [
  ...XSS_VECTORS,
  ...HOSTILE_HTML.map(({ name, html }): [string, string] => [name, html]),
];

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

  it.each(HOSTILE_HTML)("draws $name as formatting only", ({ html, clean }) => {
    expect(sanitizeHtml(html)).toBe(clean);
  });

  it("has a vector of exactly 2,000 characters and aims the fetching ones at the receiver", () => {
    expect(LONG_HTML).toHaveLength(2000);
    const aimed = HOSTILE_HTML.filter(({ html }) => html.includes(RECEIVER));
    expect(aimed.length).toBeGreaterThanOrEqual(15);
    for (const { html } of aimed)
      expect(html).not.toMatch(/https?:\/\/(?!127\.0\.0\.1:9770\/)/);
  });

  // What the page parses again when it inserts the result: only allowed
  // elements without attributes, and the same result a second time (a
  // fragment that parses differently the second time is how mutation XSS
  // gets past a sanitiser).
  it.each(ALL_VECTORS)(
    "leaves %s as allowed elements without attributes, stable when parsed again",
    (_name, html) => {
      const clean = sanitizeHtml(html);
      const holder = document.createElement("div");
      holder.innerHTML = clean;
      for (const element of holder.querySelectorAll("*")) {
        expect(ALLOWED_TAGS).toContain(element.localName);
        expect(element.namespaceURI).toBe("http://www.w3.org/1999/xhtml");
        expect([...element.attributes].map((a) => a.name)).toEqual([]);
      }
      expect(sanitizeHtml(clean)).toBe(clean);
      expect(sanitizeHtml(holder.innerHTML)).toBe(holder.innerHTML);
    },
  );
});
