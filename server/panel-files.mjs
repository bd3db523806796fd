// "/panel/": the published interface package's page (its spa/ folder) for an
// ordinary browser, where staff sign in and edit without a wall screen. Files
// are read from the package in memory; a request names a file by a plain
// path, and anything else (dot segments, encoded slashes, backslashes,
// control characters) is refused before any lookup.
import { isPlainName, zipEntry, zipIndex } from "./zip-entries.mjs";

export const PANEL_PREFIX = "/panel/";
const SITE_FOLDER = "spa/";

// The policy the host's local server sends with every answer (src/local_server.hpp):
// the page's own meta element adds default-src and connect-src, and a browser
// enforces both. Only a header can forbid framing.
export const CONTENT_SECURITY_POLICY =
  "script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self' data:; " +
  "media-src 'self'; object-src 'none'; frame-src 'none'; worker-src 'self'; " +
  "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

export const SECURITY_HEADERS = Object.freeze({
  "Content-Security-Policy": CONTENT_SECURITY_POLICY,
  "X-Frame-Options": "DENY",
  "X-Content-Type-Options": "nosniff",
});

// The front end's file types, as the host serves them; text in UTF-8.
const TYPES = {
  html: "text/html; charset=utf-8",
  htm: "text/html; charset=utf-8",
  js: "text/javascript; charset=utf-8",
  mjs: "text/javascript; charset=utf-8",
  css: "text/css; charset=utf-8",
  map: "application/json; charset=utf-8",
  txt: "text/plain; charset=utf-8",
  json: "application/json; charset=utf-8",
  ico: "image/x-icon",
  png: "image/png",
  svg: "image/svg+xml",
  webp: "image/webp",
  avif: "image/avif",
  gif: "image/gif",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  woff: "font/woff",
  woff2: "font/woff2",
  ttf: "font/ttf",
  otf: "font/otf",
  wasm: "application/wasm",
  xml: "text/xml; charset=utf-8",
  mp3: "audio/mpeg",
  mp4: "video/mp4",
  webm: "video/webm",
};

export function typeOf(name) {
  const extension = /\.([A-Za-z0-9]+)$/.exec(name)?.[1].toLowerCase();
  return TYPES[extension] ?? "application/octet-stream";
}

// Inflated files are kept up to this many bytes per package; larger ones are
// inflated for each request.
const CACHE_BUDGET = 64 * 1024 * 1024;

/** The page's files in a package's bytes; answers requests under /panel/. */
export function panelSite(bytes) {
  const files = new Map();
  for (const [name, file] of zipIndex(bytes))
    if (name.startsWith(SITE_FOLDER))
      files.set(name.slice(SITE_FOLDER.length), file);
  const cache = new Map();
  let cached = 0;

  const content = (file) => {
    const known = cache.get(file.name);
    if (known) return known;
    const read = zipEntry(bytes, file);
    if (cached + read.length <= CACHE_BUDGET) {
      cache.set(file.name, read);
      cached += read.length;
    }
    return read;
  };

  return {
    /** The file a path below /panel/ names, or null. */
    lookup(relative) {
      const file = files.get(relative === "" ? "index.html" : relative);
      if (!file) return null;
      return {
        name: relative || "index.html",
        etag: `"${file.crc.toString(16).padStart(8, "0")}-${file.size}"`,
        read: () => content(file),
      };
    },
  };
}

/**
 * The file path a raw request target names below /panel/ ("" for the page
 * itself), or { refused } saying why it names none. The target is the one sent,
 * before any URL normalisation, so "/panel/../x" cannot turn into "/x".
 */
export function panelPath(target) {
  const raw = target.split(/[?#]/, 1)[0];
  const rest = raw.slice(PANEL_PREFIX.length);
  if (rest === "") return "";
  if (/%2f|%5c/i.test(rest)) return { refused: "an encoded slash" };
  const parts = [];
  for (const part of rest.split("/")) {
    let decoded;
    try {
      decoded = decodeURIComponent(part);
    } catch {
      return { refused: "a malformed escape" };
    }
    parts.push(decoded);
  }
  const relative = parts.join("/");
  // A folder ("assets/") is a plain path too; no file answers it.
  if (!isPlainName(relative.replace(/\/$/, "")))
    return { refused: "not a plain file path" };
  return relative;
}
