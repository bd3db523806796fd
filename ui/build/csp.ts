// The page's Content Security Policy, built from the same VITE_ settings the
// page reads, and the build's refusal to carry debug credentials into a
// production build. The host's local server sends the fixed directives as a
// header on every answer as well; both are enforced together.
import type { Plugin } from "vite";
import { insecureUrlReason } from "../src/utils/secureurl";

export type CspEnv = Readonly<Record<string, string | undefined>>;

/** A setting the build refuses; the build stops with its message. */
export class BuildSettingError extends Error {
  override name = "BuildSettingError";
}

/** Everything but the connections: the same for every deployment. */
export const FIXED_DIRECTIVES: readonly string[] = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  "media-src 'self'",
  "object-src 'none'",
  "frame-src 'none'",
  "worker-src 'self'",
  "form-action 'none'",
  "base-uri 'none'",
];

/** Only a header can say this; a meta element's frame-ancestors is ignored. */
export const HEADER_ONLY_DIRECTIVES: readonly string[] = [
  "frame-ancestors 'none'",
];

// What firebase 12 talks to for what the page does, read from its sources:
// Firestore (including its WebChannel Listen and Write streams), and Auth's
// sign-in (identitytoolkit) and token refresh (securetoken), unless an
// emulator stands in for them; Remote Config's fetch and the Installations
// token it needs, which have no emulator and are tried in the local stack too.
export const FIRESTORE_ORIGIN = "https://firestore.googleapis.com";
export const AUTH_ORIGINS: readonly string[] = [
  "https://identitytoolkit.googleapis.com",
  "https://securetoken.googleapis.com",
];
export const REMOTE_CONFIG_ORIGINS: readonly string[] = [
  "https://firebaseinstallations.googleapis.com",
  "https://firebaseremoteconfig.googleapis.com",
];

// A CSP host-source names a host by letters, digits, hyphens and dots: an
// IPv6 literal or any other character cannot be written in a policy.
const HOST_SOURCE = /^[a-z0-9-]+(\.[a-z0-9-]+)*$/;

function sourceOf(name: string, url: URL, text: string): string {
  if (url.protocol !== "http:" && url.protocol !== "https:")
    throw new BuildSettingError(
      `${name} must be an http or https URL, not "${text}" (ui/.env.example)`,
    );
  if (!HOST_SOURCE.test(url.hostname))
    throw new BuildSettingError(
      `${name} names the host "${url.hostname}", which a Content Security Policy cannot name; use a host name or an IPv4 address`,
    );
  return url.origin;
}

/** The origin of a URL setting; "" when the setting is empty. */
export function originOfUrlSetting(env: CspEnv, name: string): string {
  const text = (env[name] ?? "").trim();
  if (!text) return "";
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new BuildSettingError(
      `${name} is not a URL: "${text}" (ui/.env.example)`,
    );
  }
  return sourceOf(name, url, text);
}

/** The origin of an emulator's host:port setting; "" when it is empty. */
export function originOfEmulatorSetting(env: CspEnv, name: string): string {
  const text = (env[name] ?? "").trim();
  if (!text) return "";
  let url: URL | null = null;
  try {
    url = new URL(`http://${text}`);
  } catch {
    // reported below
  }
  if (!url || url.host !== text.toLowerCase() || !url.port)
    throw new BuildSettingError(
      `${name} must be host:port, such as 127.0.0.1:8080, not "${text}"`,
    );
  return sourceOf(name, url, text);
}

/** Every origin the page connects to besides its own, each once. */
export function connectSources(env: CspEnv): string[] {
  const firestoreEmulator = originOfEmulatorSetting(
    env,
    "VITE_FIRESTORE_EMULATOR_HOST",
  );
  const authEmulator = originOfEmulatorSetting(env, "VITE_AUTH_EMULATOR_HOST");
  const sources = [
    firestoreEmulator || FIRESTORE_ORIGIN,
    ...(authEmulator ? [authEmulator] : AUTH_ORIGINS),
    ...REMOTE_CONFIG_ORIGINS,
    originOfUrlSetting(env, "VITE_MANAGEMENT_BASE_URL"),
    originOfUrlSetting(env, "VITE_SENTRY_DSN"),
    originOfUrlSetting(env, "VITE_CAPTIVE_PORTAL_URL"),
  ];
  return [...new Set(sources.filter(Boolean))];
}

/** The policy of the built page's meta element. */
export function contentSecurityPolicy(env: CspEnv): string {
  return [
    ...FIXED_DIRECTIVES,
    ["connect-src 'self'", ...connectSources(env)].join(" "),
  ].join("; ");
}

/** The same policy as a header, which can say more than the meta element. */
export function contentSecurityPolicyHeader(env: CspEnv): string {
  return [contentSecurityPolicy(env), ...HEADER_ONLY_DIRECTIVES].join("; ");
}

/** The headers of `vite preview` (and of the test server): the host's, with connect-src. */
export function securityHeaders(env: CspEnv): Record<string, string> {
  return {
    "Content-Security-Policy": contentSecurityPolicyHeader(env),
    "X-Frame-Options": "DENY",
  };
}

export const DEBUG_CREDENTIALS: readonly string[] = [
  "VITE_DEV_USER_EMAIL",
  "VITE_DEV_USER_PASSWORD",
];

/**
 * A production build must not carry the debug user's credentials: every
 * VITE_ value is readable in the built page, and the debug user may read
 * every access key. Other modes (the local stack) keep them.
 */
export function refuseDebugCredentials(mode: string, env: CspEnv): void {
  if (mode !== "production") return;
  const set = DEBUG_CREDENTIALS.filter((name) => (env[name] ?? "").trim());
  if (set.length)
    throw new BuildSettingError(
      `a production build must not carry debug credentials: ${set.join(" and ")} must be empty (they are set in the environment or in ui/.env.production*)`,
    );
}

/**
 * The page sends the management key to VITE_MANAGEMENT_BASE_URL, so a build
 * for plain HTTP to anywhere but this machine is refused, in every mode.
 */
export function refuseInsecureManagementUrl(env: CspEnv): void {
  const url = (env.VITE_MANAGEMENT_BASE_URL ?? "").trim();
  const reason = url ? insecureUrlReason(url) : null;
  if (reason)
    throw new BuildSettingError(`VITE_MANAGEMENT_BASE_URL: ${reason}`);
}

// A browser looks for the page's character set in its first 1024 bytes; the
// host sends text/html without one.
const CHARSET_WITHIN = 1024;

function attributeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;");
}

/** The page with the policy's meta element as the first element of its head. */
export function withPolicyMeta(html: string, policy: string): string {
  const head = /<head(\s[^>]*)?>/i.exec(html);
  if (!head)
    throw new BuildSettingError("index.html has no <head> for the policy");
  const at = head.index + head[0].length;
  const result =
    html.slice(0, at) +
    `\n    <meta http-equiv="Content-Security-Policy" content="${attributeText(policy)}" />` +
    html.slice(at);
  const charset = /<meta\s+charset=[^>]*>/i.exec(result);
  if (
    !charset ||
    Buffer.byteLength(result.slice(0, charset.index + charset[0].length)) >
      CHARSET_WITHIN
  )
    throw new BuildSettingError(
      `with the policy first, index.html's <meta charset> no longer ends within its first ${CHARSET_WITHIN} bytes (policy: ${policy})`,
    );
  return result;
}

/**
 * Writes the policy as the first element of the built page's head, sends it
 * (with frame-ancestors) from `vite preview`, and stops a production build
 * that carries debug credentials and any build that would send the management
 * key over plain HTTP. The dev server is left alone: its client
 * injects styles and talks to its own WebSocket.
 */
export function contentSecurityPolicyPlugin(): Plugin {
  let meta = "";
  let headers: Record<string, string> = {};
  return {
    name: "ervalda-content-security-policy",
    configResolved(config) {
      if (config.command === "build") {
        refuseDebugCredentials(config.mode, config.env);
        refuseInsecureManagementUrl(config.env);
      }
      meta = contentSecurityPolicy(config.env);
      headers = securityHeaders(config.env);
    },
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        return context.server ? html : withPolicyMeta(html, meta);
      },
    },
    configurePreviewServer(server) {
      server.middlewares.use((_request, response, next) => {
        for (const [name, value] of Object.entries(headers))
          response.setHeader(name, value);
        next();
      });
    },
  };
}
