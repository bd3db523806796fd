// The one way staff-entered HTML reaches the page: scripts, event-handler
// attributes and script URLs are removed, formatting such as <b> and <br> stays.
import DOMPurify from "dompurify";

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true } });
}
