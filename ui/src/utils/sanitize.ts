// The one way staff-entered HTML reaches the page. Staff format text: bold,
// italics, underline, line breaks, paragraphs and lists. Everything else goes,
// attributes included: a style attribute or element can cover or hide the
// whole screen (the overlay alert too), an image, a medium, a link or a
// remote style sheet reaches a foreign host. The text of a removed harmless
// element (a link, a span, a heading) stays; the content of an element whose
// content is code, another document or another namespace goes with it.
import DOMPurify, { type Config } from "dompurify";

export const ALLOWED_TAGS: readonly string[] = [
  "b",
  "strong",
  "i",
  "em",
  "u",
  "br",
  "p",
  "ul",
  "ol",
  "li",
];

// Added to DOMPurify's own list (script, style, svg, math, template,
// noscript, iframe, title, head, audio, video, ...).
const DROPPED_CONTENT = [
  "object",
  "embed",
  "applet",
  "frameset",
  "frame",
  "noembed",
  "canvas",
  "picture",
  "source",
  "track",
  "map",
  "link",
  "meta",
  "base",
];

const CONFIG: Config = {
  ALLOWED_TAGS: [...ALLOWED_TAGS],
  ALLOWED_ATTR: [],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  ALLOW_SELF_CLOSE_IN_ATTR: false,
  KEEP_CONTENT: true,
  ADD_FORBID_CONTENTS: DROPPED_CONTENT,
  RETURN_DOM: false,
  RETURN_DOM_FRAGMENT: false,
  RETURN_TRUSTED_TYPE: false,
};

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, CONFIG);
}

/** Plain text as HTML that shows exactly that text. */
export function escapeHtml(text: string): string {
  return text.replace(
    /[&<>"']/g,
    (c) =>
      ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[
        c
      ]!,
  );
}
