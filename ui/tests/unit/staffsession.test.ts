// Staff sign-in as the page sees it: the one request to the management
// server, what each answer becomes, and the staff app's sign-in with the
// token. The server and the emulators themselves: tests/e2e/panel-only.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({
  claims: {} as Record<string, unknown>,
  signIn: vi.fn(),
  signOut: vi.fn(async () => undefined),
}));
vi.mock("firebase/auth", () => ({
  signInWithCustomToken: auth.signIn,
  signOut: auth.signOut,
  onIdTokenChanged: () => () => undefined,
}));

const {
  endSessionAtUnload,
  FAILED_TEXT,
  OFFLINE_TEXT,
  retryAfterSeconds,
  signInFailureText,
  signInStaff,
  UNAVAILABLE_TEXT,
  WRONG_KEY_TEXT,
} = await import("../../src/lib/staffsession");

const DB = { kind: "staff db" } as never;
const services = (managementBaseUrl = "http://127.0.0.1:18790") => ({
  server: { managementBaseUrl },
  firebase: { auth: { kind: "staff auth" } as never, db: DB },
});
const json = (status: number, body: unknown, headers = {}) =>
  new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json", ...headers },
  });

let fetchMock: ReturnType<typeof vi.fn>;
function answer(response: () => Response | Promise<Response>): void {
  fetchMock = vi.fn(async () => response());
  vi.stubGlobal("fetch", fetchMock);
}

beforeEach(() => {
  auth.claims = {};
  auth.signIn.mockReset();
  auth.signIn.mockImplementation(async (_auth: unknown, token: string) => ({
    user: {
      uid: `staff-${"a".repeat(32)}`,
      getIdTokenResult: async () => ({
        claims: auth.claims,
        token: "id-token",
      }),
      token,
    },
  }));
  auth.signOut.mockClear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the sign-in request", () => {
  it("is one JSON POST of the key, without the device's headers, that follows no redirect", async () => {
    answer(() => json(401, { error: "wrong key" }));
    await signInStaff(services(), 'kulcs "idézőjellel" és ✓');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:18790/live/staff");
    expect(init).toMatchObject({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      redirect: "manual",
      credentials: "omit",
    });
    expect(JSON.parse(String(init.body))).toEqual({
      key: 'kulcs "idézőjellel" és ✓',
    });
    expect(Object.keys(init.headers as object)).toEqual(["Content-Type"]);
  });

  it.each([
    ["plain HTTP to another machine", "http://192.0.2.10:18790"],
    ["no URL at all", ""],
  ])("is not sent over %s", async (_name, base) => {
    answer(() => json(200, {}));
    expect(await signInStaff(services(base), "tanari-kulcs")).toEqual({
      kind: "failed",
    });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("is not sent for an empty key, which is simply wrong", async () => {
    answer(() => json(200, {}));
    expect(await signInStaff(services(), "")).toEqual({ kind: "wrong-key" });
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("each answer", () => {
  it.each([
    ["401", () => json(401, { error: "wrong key" }), { kind: "wrong-key" }],
    [
      "429 with Retry-After",
      () => json(429, { retryAfter: 12 }, { "Retry-After": "41" }),
      { kind: "limited", retryAfterSeconds: 41 },
    ],
    [
      "429 without the header",
      () => json(429, { retryAfter: 12 }),
      { kind: "limited", retryAfterSeconds: 12 },
    ],
    ["503", () => json(503, { error: "x" }), { kind: "unavailable" }],
    ["500", () => json(500, { error: "internal" }), { kind: "failed" }],
    ["404 (sign-in off)", () => json(404, {}), { kind: "failed" }],
    ["200 without a token", () => json(200, { uid: "x" }), { kind: "failed" }],
    [
      "200 that is no JSON",
      () => new Response("<html>", { status: 200 }),
      { kind: "failed" },
    ],
    [
      "a redirect",
      () => new Response(null, { status: 302, headers: { Location: "/x" } }),
      { kind: "failed" },
    ],
  ])("%s", async (_name, response, expected) => {
    answer(response);
    expect(await signInStaff(services(), "kulcs")).toEqual(expected);
    expect(auth.signIn).not.toHaveBeenCalled();
  });

  it("no answer at all is offline, after a single attempt", async () => {
    fetchMock = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    vi.stubGlobal("fetch", fetchMock);
    expect(await signInStaff(services(), "kulcs")).toEqual({ kind: "offline" });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe("a right key", () => {
  const ok = () =>
    json(200, {
      token: "custom-token",
      uid: `staff-${"a".repeat(32)}`,
      admin: false,
      label: "Titkárság",
      expiresAt: new Date().toISOString(),
    });

  it("signs the staff app in and takes the session, admin and label from the token's claims", async () => {
    answer(ok);
    auth.claims = {
      staff: true,
      admin: true,
      session: "f".repeat(32),
      label: "Igazgatóság",
    };
    const result = await signInStaff(services(), "admin-kulcs");
    expect(auth.signIn).toHaveBeenCalledWith(
      { kind: "staff auth" },
      "custom-token",
    );
    expect(result).toEqual({
      kind: "signed-in",
      session: {
        db: DB,
        uid: `staff-${"a".repeat(32)}`,
        admin: true,
        label: "Igazgatóság",
        sessionId: "f".repeat(32),
      },
    });
  });

  it("has no label and no admin rights unless the claims say so exactly", async () => {
    answer(ok);
    auth.claims = { staff: true, admin: "true", session: "s1", label: 7 };
    const result = await signInStaff(services(), "tanari-kulcs");
    expect(result).toMatchObject({
      kind: "signed-in",
      session: { admin: false, label: null, sessionId: "s1" },
    });
  });

  it.each([
    [
      "a token Firebase refuses",
      () => Promise.reject(new Error("auth/invalid-custom-token")),
    ],
    ["a token without a staff session", null],
  ])("fails with %s and signs the staff app out", async (_name, refusal) => {
    answer(ok);
    auth.claims = { staff: true };
    if (refusal) auth.signIn.mockImplementation(refusal);
    expect(await signInStaff(services(), "kulcs")).toEqual({ kind: "failed" });
    expect(auth.signOut).toHaveBeenCalled();
  });
});

describe("the texts", () => {
  it.each([
    [{ kind: "wrong-key" }, WRONG_KEY_TEXT],
    [
      { kind: "limited", retryAfterSeconds: 37 },
      "Túl sok hibás próbálkozás. Próbálja újra 37 másodperc múlva.",
    ],
    [{ kind: "offline" }, OFFLINE_TEXT],
    [{ kind: "unavailable" }, UNAVAILABLE_TEXT],
    [{ kind: "failed" }, FAILED_TEXT],
  ] as const)("%j", (result, text) => {
    expect(signInFailureText(result)).toBe(text);
  });

  it("keep the wrong-key text the panel has always shown", () => {
    expect(WRONG_KEY_TEXT).toBe(
      "Helytelen kulcskód! Keresse fel az adminisztrátort.",
    );
  });

  it.each([
    ["41", null, 41],
    [" 7 ", null, 7],
    ["0", null, 1],
    [null, { retryAfter: 30 }, 30],
    ["soon", { retryAfter: 30 }, 30],
    ["Wed, 21 Oct 2015 07:28:00 GMT", null, 60],
    [null, { retryAfter: "30" }, 60],
    [null, null, 60],
    ["99999", null, 3600],
    ["-5", { retryAfter: -5 }, 60],
  ])("Retry-After %j with body %j waits %i s", (header, body, seconds) => {
    expect(retryAfterSeconds(header, body)).toBe(seconds);
  });
});

describe("the session at page unload", () => {
  it("is deleted with a request that outlives the page, carrying the user's ID token", async () => {
    answer(() => json(200, { token: "custom-token" }));
    auth.claims = { staff: true, admin: false, session: "sess-1" };
    const result = await signInStaff(services(), "kulcs");
    if (result.kind !== "signed-in") throw new Error(result.kind);
    answer(() => new Response("{}", { status: 200 }));
    const sent = endSessionAtUnload(
      result.session,
      (path) =>
        `http://127.0.0.1:8080/v1/projects/p/databases/(default)/documents/${path}`,
    );
    expect(sent).toBe(true);
    expect(fetchMock).toHaveBeenCalledWith(
      "http://127.0.0.1:8080/v1/projects/p/databases/(default)/documents/staffSessions/sess-1",
      {
        method: "DELETE",
        headers: { Authorization: "Bearer id-token" },
        keepalive: true,
        credentials: "omit",
      },
    );
  });
});
