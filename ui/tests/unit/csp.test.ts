import { describe, expect, it } from "vitest";
import {
  connectSources,
  contentSecurityPolicy,
  contentSecurityPolicyHeader,
  BuildSettingError,
  refuseDebugCredentials,
  refuseInsecureManagementUrl,
  securityHeaders,
  withPolicyMeta,
  type CspEnv,
} from "../../build/csp";
import { insecureUrlReason } from "../../src/utils/secureurl";

const FIREBASE = [
  "https://firestore.googleapis.com",
  "https://identitytoolkit.googleapis.com",
  "https://securetoken.googleapis.com",
  "https://firebaseinstallations.googleapis.com",
  "https://firebaseremoteconfig.googleapis.com",
];

const PRODUCTION: CspEnv = {
  VITE_FIREBASE_PROD_CONFIG: '{"apiKey":"k","projectId":"school"}',
  VITE_MANAGEMENT_BASE_URL: "https://management.school.example/api/",
  VITE_SENTRY_DSN:
    "https://0123456789abcdef@o450000.ingest.de.sentry.io/4500000000000000",
  VITE_CAPTIVE_PORTAL_URL: "http://connectivity.school.example/generate_204",
};

describe("connect-src", () => {
  it.each<[string, CspEnv, string[]]>([
    ["no settings: Firebase only", {}, FIREBASE],
    [
      "a deployment: the origins of its URL settings",
      PRODUCTION,
      [
        ...FIREBASE,
        "https://management.school.example",
        "https://o450000.ingest.de.sentry.io",
        "http://connectivity.school.example",
      ],
    ],
    [
      "the local stack: emulators instead of Firestore and Auth, Remote Config still tried",
      {
        VITE_AUTH_EMULATOR_HOST: "127.0.0.1:9099",
        VITE_FIRESTORE_EMULATOR_HOST: "localhost:8080",
        VITE_MANAGEMENT_BASE_URL: "http://127.0.0.1:18790",
        VITE_CAPTIVE_PORTAL_URL: "http://127.0.0.1:18790/generate_204",
        VITE_SENTRY_DSN: "",
      },
      [
        "http://localhost:8080",
        "http://127.0.0.1:9099",
        "https://firebaseinstallations.googleapis.com",
        "https://firebaseremoteconfig.googleapis.com",
        "http://127.0.0.1:18790",
      ],
    ],
    [
      "a port, upper case and blanks around a value",
      { VITE_MANAGEMENT_BASE_URL: "  HTTPS://Mgmt.Example:8443/x  " },
      [...FIREBASE, "https://mgmt.example:8443"],
    ],
  ])("%s", (_name, env, expected) => {
    expect(connectSources(env)).toEqual(expected);
  });

  it.each<[string, CspEnv, RegExp]>([
    [
      "a management URL that is not a URL",
      { VITE_MANAGEMENT_BASE_URL: "management.school.example" },
      /VITE_MANAGEMENT_BASE_URL is not a URL: "management\.school\.example"/,
    ],
    [
      "a DSN of another scheme",
      { VITE_SENTRY_DSN: "javascript:alert(1)" },
      /VITE_SENTRY_DSN must be an http or https URL/,
    ],
    [
      "a probe with a policy injected",
      { VITE_CAPTIVE_PORTAL_URL: "http://a; script-src *" },
      /VITE_CAPTIVE_PORTAL_URL is not a URL/,
    ],
    [
      "an IPv6 address, which a policy cannot name",
      { VITE_MANAGEMENT_BASE_URL: "http://[::1]:18790" },
      /VITE_MANAGEMENT_BASE_URL names the host "\[::1\]"/,
    ],
    [
      "an emulator without a port",
      { VITE_FIRESTORE_EMULATOR_HOST: "127.0.0.1" },
      /VITE_FIRESTORE_EMULATOR_HOST must be host:port/,
    ],
    [
      "an emulator given as a URL",
      { VITE_AUTH_EMULATOR_HOST: "http://127.0.0.1:9099" },
      /VITE_AUTH_EMULATOR_HOST must be host:port/,
    ],
    [
      "an emulator with a path",
      { VITE_AUTH_EMULATOR_HOST: "127.0.0.1:9099/x" },
      /VITE_AUTH_EMULATOR_HOST must be host:port/,
    ],
  ])("stops the build for %s", (_name, env, message) => {
    expect(() => connectSources(env)).toThrow(BuildSettingError);
    expect(() => connectSources(env)).toThrow(message);
  });
});

describe("the policy", () => {
  it("is the fixed page policy with the connections; the header adds frame-ancestors", () => {
    const fixed =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self' data:; media-src 'self'; object-src 'none'; frame-src 'none'; worker-src 'self'; form-action 'none'; base-uri 'none'";
    expect(contentSecurityPolicy({})).toBe(
      `${fixed}; connect-src 'self' ${FIREBASE.join(" ")}`,
    );
    expect(contentSecurityPolicyHeader({})).toBe(
      `${fixed}; connect-src 'self' ${FIREBASE.join(" ")}; frame-ancestors 'none'`,
    );
    expect(securityHeaders({})).toEqual({
      "Content-Security-Policy": contentSecurityPolicyHeader({}),
      "X-Frame-Options": "DENY",
    });
  });
});

describe("the policy's meta element", () => {
  const page = `<!doctype html>
<html lang="hu">
  <head>
    <meta charset="UTF-8" />
    <title>Ervalda</title>
  </head>
  <body></body>
</html>`;

  it("is the first element of the head, before anything that loads", () => {
    const policy = contentSecurityPolicy(PRODUCTION);
    const html = withPolicyMeta(page, policy);
    const parsed = new DOMParser().parseFromString(html, "text/html");
    const first = parsed.head.firstElementChild!;
    expect(first.getAttribute("http-equiv")).toBe("Content-Security-Policy");
    expect(first.getAttribute("content")).toBe(policy);
    expect(parsed.head.children[1]!.getAttribute("charset")).toBe("UTF-8");
  });

  it("leaves the character set within the first 1024 bytes for a deployment's policy, or stops the build", () => {
    const html = withPolicyMeta(page, contentSecurityPolicy(PRODUCTION));
    const end = html.indexOf("/>", html.indexOf("<meta charset")) + 2;
    expect(Buffer.byteLength(html.slice(0, end))).toBeLessThanOrEqual(1024);
    // Host names of 200 characters each.
    const host = (letter: string) =>
      `${[1, 2, 3].map(() => letter.repeat(63)).join(".")}.example`;
    const long = contentSecurityPolicy({
      VITE_MANAGEMENT_BASE_URL: `https://${host("a")}`,
      VITE_CAPTIVE_PORTAL_URL: `https://${host("b")}`,
      VITE_SENTRY_DSN: `https://key@${host("c")}/1`,
    });
    expect(() => withPolicyMeta(page, long)).toThrow(/first 1024 bytes/);
  });

  it("stops the build for a page without a head", () => {
    expect(() => withPolicyMeta("<p>x</p>", "default-src 'self'")).toThrow(
      /no <head>/,
    );
  });
});

describe("debug credentials", () => {
  it.each<[string, string, CspEnv, boolean]>([
    ["production without them", "production", {}, false],
    [
      "production with blank ones",
      "production",
      { VITE_DEV_USER_EMAIL: " ", VITE_DEV_USER_PASSWORD: "" },
      false,
    ],
    [
      "production with an e-mail",
      "production",
      { VITE_DEV_USER_EMAIL: "ZGlzcGxheUBlcnZhbGRhLnRlc3Q=" },
      true,
    ],
    [
      "production with a password",
      "production",
      { VITE_DEV_USER_PASSWORD: "cGFzcw==" },
      true,
    ],
    [
      "the local stack with both",
      "localstack",
      { VITE_DEV_USER_EMAIL: "eA==", VITE_DEV_USER_PASSWORD: "eQ==" },
      false,
    ],
  ])("%s", (_name, mode, env, refused) => {
    const check = () => refuseDebugCredentials(mode, env);
    if (refused)
      expect(check).toThrow(
        /a production build must not carry debug credentials/,
      );
    else expect(check).not.toThrow();
  });
});

describe("the management key goes only over HTTPS or to this machine", () => {
  it.each([
    ["https://mgmt.school.example", null],
    ["http://127.0.0.1:18790", null],
    ["http://127.8.9.10", null],
    ["http://localhost:8080", null],
    ["http://[::1]:18790", null],
    ["http://mgmt.school.example", /plain HTTP to a non-loopback address/],
    ["http://10.213.0.1:18790", /plain HTTP to a non-loopback address/],
    ["http://127.0.0.1.example.com", /plain HTTP to a non-loopback address/],
    ["ftp://mgmt.school.example", /neither https nor http/],
    ["mgmt.school.example", /is not a URL/],
  ])("%s", (url, refusal) => {
    const reason = insecureUrlReason(url);
    if (refusal) expect(reason).toMatch(refusal);
    else expect(reason).toBeNull();
    const check = () =>
      refuseInsecureManagementUrl({ VITE_MANAGEMENT_BASE_URL: url });
    if (refusal) expect(check).toThrow(/^VITE_MANAGEMENT_BASE_URL: /);
    else expect(check).not.toThrow();
  });

  it("lets a build without a management server through", () => {
    expect(() => refuseInsecureManagementUrl({})).not.toThrow();
  });
});
