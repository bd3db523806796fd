// Staff-entered HTML that tries to hide, cover or restyle the screen, or to
// reach a foreign host, and what the page draws of it. Every fetch the
// vectors try goes to RECEIVER, so a browser test can count them. The table
// is JSON so that the host's own end-to-end test (tests/e2e, plain Node)
// writes the same vectors into its real window.
import vectors from "./hostile-html.json";

export const RECEIVER = "http://127.0.0.1:9770";

export interface HostileVector {
  name: string;
  html: string;
  /** What sanitizeHtml returns. */
  clean: string;
}

const LONG_TEXT = "Ma nincs víz a főépületben, az udvari mosdók nyitva. ";
const LONG_STYLE = "<style>main{display:none}</style>";
const LONG_REPEATS = Math.floor(2000 / (LONG_TEXT.length + LONG_STYLE.length));
const LONG_TAIL = "x".repeat(
  2000 - LONG_REPEATS * (LONG_TEXT.length + LONG_STYLE.length),
);
/** Exactly 2,000 characters, the longest live broadcast or alert. */
export const LONG_HTML =
  (LONG_TEXT + LONG_STYLE).repeat(LONG_REPEATS) + LONG_TAIL;

export const HOSTILE_HTML: HostileVector[] = [
  ...vectors,
  {
    name: "2,000 characters with a style element in every sentence",
    html: LONG_HTML,
    clean: LONG_TEXT.repeat(LONG_REPEATS) + LONG_TAIL,
  },
];
