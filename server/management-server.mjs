// Reference management server: admits devices with Firebase custom tokens,
// signs staff in with their access keys, publishes the interface package and
// client updates, and serves the staff panel's own package at /panel/ for
// staff in an ordinary browser. Node.js, no packages.
// With --check it validates its settings and the files they name, and exits.
//
// Settings (environment):
//   MGMT_HOST, MGMT_PORT            where to listen (127.0.0.1, 18790)
//   MGMT_SERVER_KEY                 the key expected in "Authorization" (required)
//   MGMT_PACKAGE_KEY                the key expected on package downloads (required)
//   MGMT_PUBLIC_URL                 base URL as devices reach it (http://MGMT_HOST:MGMT_PORT)
//   MGMT_PACKAGE_FILE               the published interface package (a ZIP), optional
//   MGMT_PANEL_PACKAGE_FILE         the staff panel's package for browsers, served at /panel/
//                                   (scripts/package-ui --panel), optional
//   MGMT_PACKAGE_VERSION            its version (default: "version" from its manifest.json)
//   MGMT_ADMITTED_DEVICES           comma-separated device ids, or "*" for every device
//   MGMT_SERVICE_ACCOUNT_FILE       service-account JSON that signs custom tokens (RS256);
//                                   without it tokens are unsigned, which only the Auth emulator takes
//   MGMT_CLIENT_RELEASES_DIR        published host builds, see client-releases.mjs
//                                   ($XDG_DATA_HOME/talvane-management/client-releases)
//   MGMT_CLIENT_RELEASE_FILE        a fixed client release document offered instead, optional
//   MGMT_ALLOWED_ORIGINS            origins allowed to call from a page
//                                   (http://localhost:9768,http://localhost:5173);
//                                   the server's own (MGMT_PUBLIC_URL) always is
// Staff sign-in (POST /live/staff, docs/staff-sign-in.md), on when MGMT_FIREBASE_PROJECT is set:
//   MGMT_FIREBASE_PROJECT           the Firebase project whose store/auth holds the keys
//   MGMT_STAFF_SECRET               HMAC secret of the staff uids, 32 characters or more (required)
//   MGMT_FIRESTORE_EMULATOR_HOST    host:port of a Firestore emulator (local stack); without
//                                   it Firestore is read with MGMT_SERVICE_ACCOUNT_FILE
//   MGMT_STAFF_SESSION_HOURS        how long a staff session lasts (12)
//   MGMT_STAFF_SWEEP_SECONDS        how often stale sessions are deleted (20; 1 to 60)
//   MGMT_TRUSTED_PROXY              comma-separated proxy addresses (nginx: 127.0.0.1) whose
//                                   X-Real-IP names the client; unset: the socket's address
import { execFileSync } from "node:child_process";
import { createHash, createSign, timingSafeEqual } from "node:crypto";
import { createReadStream, readFileSync, statSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { pipeline } from "node:stream";
import { fileURLToPath } from "node:url";

import {
  answerClientRoute,
  clientReleaseSettings,
  matchClientRoute,
} from "./client-releases.mjs";
import {
  PANEL_PREFIX,
  SECURITY_HEADERS,
  panelPath,
  panelSite,
  typeOf,
} from "./panel-files.mjs";
import {
  createStaffSignIn,
  serviceAccountProblem,
  staffSettingsFromEnv,
  trustedProxies,
} from "./staff-sign-in.mjs";

const TOKEN_AUDIENCE =
  "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";

const base64url = (value) =>
  Buffer.from(
    typeof value === "string" ? value : JSON.stringify(value),
  ).toString("base64url");

// Request text in a log line, with control characters escaped so no line can be forged.
const printable = (text) => JSON.stringify(String(text)).slice(1, -1);

function decodedOrNull(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

function sameSecret(given, expected) {
  const a = Buffer.from(String(given ?? ""));
  const b = Buffer.from(String(expected));
  return a.length === b.length && timingSafeEqual(a, b);
}

// A Firebase custom token for `uid`, signed with the service account when one is given.
export function customToken(uid, claims, serviceAccount) {
  const now = Math.floor(Date.now() / 1000);
  const issuer =
    serviceAccount?.client_email ??
    "management-server@demo-ervalda.iam.gserviceaccount.com";
  const payload = {
    iss: issuer,
    sub: issuer,
    aud: TOKEN_AUDIENCE,
    iat: now,
    exp: now + 3600,
    uid,
    claims,
  };
  if (!serviceAccount)
    return `${base64url({ alg: "none", typ: "JWT" })}.${base64url(payload)}.`;
  const unsigned = `${base64url({ alg: "RS256", typ: "JWT" })}.${base64url(payload)}`;
  const signature = createSign("RSA-SHA256")
    .update(unsigned)
    .sign(serviceAccount.private_key)
    .toString("base64url");
  return `${unsigned}.${signature}`;
}

/** The unzip program is missing: no package can be read, whatever the file holds. */
export class MissingUnzipError extends Error {
  name = "MissingUnzipError";
  constructor() {
    super("the unzip program is not installed (apt-get install unzip)");
  }
}

// What "/updates/spa" publishes about a package file.
export function describePackage(file, version) {
  const bytes = readFileSync(file);
  let manifestText;
  try {
    manifestText = execFileSync("unzip", ["-p", file, "manifest.json"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
  } catch (error) {
    if (error.code === "ENOENT") throw new MissingUnzipError();
    throw error;
  }
  const manifest = JSON.parse(manifestText);
  return {
    bytes,
    version: version || manifest.version,
    min_protocol: manifest.min_protocol,
    // "panel": the staff panel's build for browsers, which has no screen's
    // settings and must never go to a screen (scripts/package-ui --panel).
    page: manifest.page ?? null,
    sha256: createHash("sha256").update(bytes).digest("hex"),
    name: path.basename(file),
    mtimeMs: statSync(file).mtimeMs,
  };
}

export function settingsFromEnv(env = process.env) {
  const host = env.MGMT_HOST || "127.0.0.1";
  const port = Number(env.MGMT_PORT || 18790);
  for (const name of ["MGMT_SERVER_KEY", "MGMT_PACKAGE_KEY"]) {
    if (!env[name]) throw new Error(`${name} is not set`);
  }
  const publicUrl = (env.MGMT_PUBLIC_URL || `http://${host}:${port}`).replace(
    /\/+$/,
    "",
  );
  const serviceAccount = env.MGMT_SERVICE_ACCOUNT_FILE
    ? JSON.parse(readFileSync(env.MGMT_SERVICE_ACCOUNT_FILE, "utf8"))
    : null;
  const staff = staffSettingsFromEnv(env);
  // Without an emulator, staff sign-in reads Firestore with the account's access tokens.
  const accountProblem =
    staff && !staff.emulatorHost && serviceAccountProblem(serviceAccount);
  if (accountProblem)
    throw new Error(`MGMT_SERVICE_ACCOUNT_FILE: ${accountProblem}`);
  return {
    host,
    port,
    serverKey: env.MGMT_SERVER_KEY,
    packageKey: env.MGMT_PACKAGE_KEY,
    publicUrl,
    packageFile: env.MGMT_PACKAGE_FILE || "",
    panelPackageFile: env.MGMT_PANEL_PACKAGE_FILE || "",
    packageVersion: env.MGMT_PACKAGE_VERSION || "",
    admitted: (env.MGMT_ADMITTED_DEVICES || "")
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean),
    serviceAccount,
    clientRelease: env.MGMT_CLIENT_RELEASE_FILE
      ? JSON.parse(readFileSync(env.MGMT_CLIENT_RELEASE_FILE, "utf8"))
      : null,
    ...clientReleaseSettings(env),
    allowedOrigins: (
      env.MGMT_ALLOWED_ORIGINS || "http://localhost:9768,http://localhost:5173"
    )
      .split(",")
      .map((s) => s.trim()),
    staff,
    trustedProxies: trustedProxies(env),
  };
}

export const PANEL_PAGE = "panel";

// A package file, read again when it changes so that a rebuilt package is
// published at once; `accept` throws for a package that must not be served.
// What reading it gave, a package or the reason it is refused, is kept until
// the file changes: a refused package is not read again at every request.
function publishedFile(file, version, accept) {
  let read = null;
  return {
    /** The package, or null without a file; throws the reason it is refused. */
    current() {
      if (!file) return null;
      const mtimeMs = statSync(file).mtimeMs;
      if (read?.mtimeMs !== mtimeMs) {
        try {
          const found = describePackage(file, version);
          accept(found);
          read = { mtimeMs, found };
        } catch (error) {
          read = { mtimeMs, error };
        }
      }
      if (read.error) throw read.error;
      return read.found;
    },
  };
}

// `tls` ({ key, cert }) serves HTTPS itself, as the tests do; a deployment puts nginx in front.
export function createManagementServer(
  settings,
  log = (line) => console.log(line),
  { tls } = {},
) {
  const staff = settings.staff
    ? createStaffSignIn({
        settings: settings.staff,
        serviceAccount: settings.serviceAccount,
        customToken,
        proxies: settings.trustedProxies,
        log,
      })
    : null;
  // Throws when the file is gone or is no package; the request then answers 500.
  const screensPackage = publishedFile(
    settings.packageFile,
    settings.packageVersion,
    (found) => {
      if (found.page === PANEL_PAGE)
        throw new Error(
          "MGMT_PACKAGE_FILE is the staff panel's package for browsers; screens need the screens' package",
        );
    },
  );
  const panelPackage = publishedFile(settings.panelPackageFile, "", (found) => {
    // A screens' build holds device secrets (the management key among them).
    if (found.page !== PANEL_PAGE)
      throw new Error(
        "MGMT_PANEL_PACKAGE_FILE is not the staff panel's package (scripts/package-ui --panel); it is not served",
      );
    found.panel = panelSite(found.bytes);
  });

  const handle = (req, res) => {
    const origin = req.headers.origin;
    // The server's own origin too: the /panel/ page signs in from there.
    const allowed =
      settings.allowedOrigins.includes(origin) ||
      (URL.canParse(settings.publicUrl) &&
        origin === new URL(settings.publicUrl).origin);
    const cors =
      origin && allowed
        ? {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Headers":
              "authorization, x-talvane-device-id, user-agent, content-type, sentry-trace, baggage",
            "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
            "Access-Control-Expose-Headers": "Retry-After",
            Vary: "Origin",
          }
        : {};
    const send = (status, body, type = "application/json", headers = {}) => {
      res.writeHead(status, {
        ...cors,
        ...headers,
        ...(body === undefined ? {} : { "Content-Type": type }),
      });
      res.end(
        body === undefined
          ? undefined
          : type === "application/json"
            ? JSON.stringify(body)
            : body,
      );
      log(`${req.method} ${printable(req.url)} ${status}`);
    };
    let url;
    try {
      url = new URL(req.url, "http://localhost");
    } catch {
      return send(400, { error: "malformed request target" });
    }
    if (req.method === "OPTIONS") return send(204);

    if (url.pathname === "/live/staff") {
      if (req.method !== "POST") return send(405, { error: "POST only" });
      if (!staff)
        return send(404, { error: "staff sign-in is off on this server" });
      return staff
        .answer(req)
        .then((answer) =>
          send(answer.status, answer.body, "application/json", answer.headers),
        );
    }

    // The raw target: "/panel/../x" must not become "/x" first.
    const rawPath = req.url.split(/[?#]/, 1)[0];
    if (rawPath === "/panel" || rawPath.startsWith(PANEL_PREFIX))
      return answerPanel(req, res, rawPath === "/panel" ? null : req.url);

    if (req.method !== "GET") return send(405, { error: "GET only" });

    if (url.pathname === "/generate_204") return send(204);

    const packagePath = /^\/packages\/([^/]+\.zip)$/.exec(url.pathname);
    if (packagePath) {
      if (!sameSecret(req.headers.authorization, settings.packageKey))
        return send(403, { error: "bad package key" });
      const name = decodedOrNull(packagePath[1]);
      if (name === null)
        return send(400, { error: "malformed escape in the package name" });
      const current = screensPackage.current();
      if (!current || current.name !== name)
        return send(404, { error: "no such package" });
      return send(200, current.bytes, "application/zip");
    }

    if (!sameSecret(req.headers.authorization, settings.serverKey))
      return send(403, { error: "bad key" });
    const device = String(req.headers["x-talvane-device-id"] ?? "");
    // [status, body] when the device may not use the routes that name it.
    const refusal = () => {
      if (!/^[0-9a-f]{64}$/.test(device))
        return [
          400,
          { error: "a device id of 64 lower-case hex digits is required" },
        ];
      const admitted =
        settings.admitted.includes("*") || settings.admitted.includes(device);
      if (admitted) return null;
      // The id an operator compares with MGMT_ADMITTED_DEVICES; it is no secret.
      log(`refused device ${device}: not in MGMT_ADMITTED_DEVICES`);
      return [401, { error: "device not admitted" }];
    };

    if (url.pathname === "/live/auth") {
      const refused = refusal();
      if (refused) return send(...refused);
      return send(200, {
        token: customToken(device, { device: true }, settings.serviceAccount),
      });
    }

    if (url.pathname === "/updates/spa") {
      const current = screensPackage.current();
      if (!current) return send(200, {});
      return send(200, {
        stable: {
          version: current.version,
          min_protocol: current.min_protocol,
          url: `${settings.publicUrl}/packages/${encodeURIComponent(current.name)}`,
          sha256: current.sha256,
        },
      });
    }

    const clientRoute = matchClientRoute(url.pathname);
    if (clientRoute) {
      const refused = refusal();
      if (refused) return send(...refused);
      const answer = answerClientRoute(settings, clientRoute);
      if (!answer.file) return send(answer.status, answer.body);
      res.writeHead(200, {
        ...cors,
        "Content-Type": "application/octet-stream",
        "Content-Length": answer.file.size,
      });
      // A failed read ends the connection short, so the client sees an incomplete body.
      pipeline(createReadStream(null, { fd: answer.file.fd }), res, (error) =>
        log(
          `${req.method} ${printable(req.url)} 200${error ? ` ${printable(error.message)}` : ""}`,
        ),
      );
      return;
    }
    return send(404, { error: "not found" });
  };

  // The page at /panel/: the package's files with the host's security headers.
  // `target` is null for "/panel" itself, which moves to "/panel/".
  const answerPanel = (req, res, target) => {
    const reply = (status, headers, body) => {
      res.writeHead(status, { ...SECURITY_HEADERS, ...headers });
      res.end(req.method === "HEAD" ? undefined : body);
      log(`${req.method} ${printable(req.url)} ${status}`);
    };
    const text = (status, message) =>
      reply(status, { "Content-Type": "text/plain; charset=utf-8" }, message);
    if (req.method !== "GET" && req.method !== "HEAD")
      return text(405, "GET only");
    if (target === null) return reply(301, { Location: PANEL_PREFIX });
    const relative = panelPath(target);
    if (typeof relative !== "string")
      return text(400, `Bad request: ${relative.refused}`);
    // A package that is not the panel's throws: 500, with the reason logged.
    const current = panelPackage.current();
    if (!current)
      return text(
        404,
        "No staff panel is published here (MGMT_PANEL_PACKAGE_FILE)",
      );
    const file = current.panel.lookup(relative);
    if (!file) return text(404, "Not found");
    const headers = {
      "Content-Type": typeOf(file.name),
      // Asked again every time; the ETag makes that cheap when nothing changed.
      "Cache-Control": "no-cache",
      ETag: file.etag,
    };
    if (req.headers["if-none-match"] === file.etag) return reply(304, headers);
    return reply(200, headers, file.read());
  };

  // No request, whatever it holds, ends the process: a fault answers 500 with one log line.
  const listener = (req, res) => {
    const fail = (error) => {
      log(
        `${req.method} ${printable(req.url)} 500 ${printable(error?.message ?? error)}`,
      );
      if (res.headersSent) return res.destroy();
      res.writeHead(500, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: "internal error" }));
    };
    try {
      handle(req, res)?.catch?.(fail);
    } catch (error) {
      fail(error);
    }
  };
  const server = tls
    ? https.createServer(tls, listener)
    : http.createServer(listener);
  if (staff) {
    server.on("listening", () => staff.start());
    server.on("close", () => staff.stop());
  }
  return server;
}

if (
  process.argv[1] &&
  fileURLToPath(import.meta.url) === path.resolve(process.argv[1])
) {
  // --check: validate the settings and files, print a summary or the problems, exit.
  if (process.argv.slice(2).includes("--check")) {
    const { runCheck } = await import("./check-settings.mjs");
    process.exit(runCheck(process.env, describePackage));
  }
  let settings;
  try {
    settings = settingsFromEnv();
  } catch (error) {
    console.error(`management-server: ${error.message}`);
    process.exit(2);
  }
  if (!settings.serviceAccount)
    console.log(
      "management-server: no service account; custom tokens are unsigned (Auth emulator only)",
    );
  console.log(
    settings.staff
      ? `management-server: staff sign-in on for project ${settings.staff.project} (Firestore: ${settings.staff.emulatorHost ? `emulator ${settings.staff.emulatorHost}` : "the service account"})`
      : "management-server: staff sign-in off (MGMT_FIREBASE_PROJECT is not set)",
  );
  const server = createManagementServer(settings);
  server.listen(settings.port, settings.host, () =>
    console.log(
      `management-server: listening on http://${settings.host}:${settings.port}`,
    ),
  );
  for (const signal of ["SIGINT", "SIGTERM"])
    process.on(signal, () => server.close(() => process.exit(0)));
}
