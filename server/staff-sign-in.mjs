// Staff sign-in ("POST /live/staff"): an access or admin key from store/auth
// buys a Firebase custom token for a staff user and a session document that
// the security rules require for every staff write. The sweep deletes the
// sessions of keys that were removed or lost their admin rights, and expired
// ones, so a removed key stops working within a minute. See docs/staff-sign-in.md.
//
// The key itself never leaves this module: not in the uid (an HMAC with the
// staff secret), the token, the session, nor a log line.
import { createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import { isIP } from "node:net";

import { firestoreClient } from "./firestore-rest.mjs";
import { serviceAccountTokens, tokenUriProblem } from "./google-token.mjs";

export const FIRESTORE_ORIGIN = "https://firestore.googleapis.com";
export const DATASTORE_SCOPE = "https://www.googleapis.com/auth/datastore";
export const SESSIONS = "staffSessions";
const AUTH_DOCUMENT = "store/auth";

const MAX_BODY = 4096;
const WRONG_KEYS_PER_WINDOW = 5;
const WINDOW_MS = 60_000;
// Clients remembered at most; beyond this, those with no recent wrong key are forgotten.
const TRACKED_CLIENTS = 10_000;
// store/auth is read again after this long (and by every sweep).
const AUTH_CACHE_MS = 2000;
const FIRESTORE_TIMEOUT_MS = 5000;
const LABEL_LIMIT = 60;

export const STAFF_SETTINGS = Object.freeze([
  "MGMT_FIREBASE_PROJECT",
  "MGMT_STAFF_SECRET",
  "MGMT_FIRESTORE_EMULATOR_HOST",
  "MGMT_STAFF_SESSION_HOURS",
  "MGMT_STAFF_SWEEP_SECONDS",
  "MGMT_TRUSTED_PROXY",
]);

const PROJECT_ID = /^[a-z][a-z0-9-]{4,28}[a-z0-9]$/;
const HOST_AND_PORT = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):(\d{1,5})$/;

const shown = (text) => JSON.stringify(String(text));
// Text in a log line, with control characters escaped so no line can be forged.
const printable = (text) => JSON.stringify(String(text)).slice(1, -1);

/**
 * The problems of the staff settings in `env`, one line each (empty when
 * none): staff sign-in is on when MGMT_FIREBASE_PROJECT is set. The secret is
 * never quoted.
 */
export function staffSettingProblems(env) {
  const problems = [];
  const project = env.MGMT_FIREBASE_PROJECT;
  if (project && !PROJECT_ID.test(project))
    problems.push(
      `MGMT_FIREBASE_PROJECT: ${shown(project)} is not a Firebase project id`,
    );
  if (project) {
    const secret = env.MGMT_STAFF_SECRET;
    if (!secret)
      problems.push(
        "MGMT_STAFF_SECRET: not set (staff sign-in is on: MGMT_FIREBASE_PROJECT is set)",
      );
    else if (secret.length < 32)
      problems.push("MGMT_STAFF_SECRET: must be at least 32 characters");
    if (!env.MGMT_SERVICE_ACCOUNT_FILE && !env.MGMT_FIRESTORE_EMULATOR_HOST)
      problems.push(
        "MGMT_FIREBASE_PROJECT: staff sign-in reads Firestore with MGMT_SERVICE_ACCOUNT_FILE (or, in a local stack, MGMT_FIRESTORE_EMULATOR_HOST); neither is set",
      );
  }
  const emulator = env.MGMT_FIRESTORE_EMULATOR_HOST;
  if (emulator) {
    const port = Number(HOST_AND_PORT.exec(emulator)?.[1]);
    if (!(port >= 1 && port <= 65535))
      problems.push(
        `MGMT_FIRESTORE_EMULATOR_HOST: ${shown(emulator)} is not host:port`,
      );
  }
  const hours = env.MGMT_STAFF_SESSION_HOURS;
  if (hours !== undefined && hours !== "") {
    const value = /^\d+(\.\d+)?$/.test(hours) ? Number(hours) : NaN;
    if (!(value > 0 && value <= 168))
      problems.push(
        `MGMT_STAFF_SESSION_HOURS: ${shown(hours)} is not a number of hours above 0 and at most 168`,
      );
  }
  const seconds = env.MGMT_STAFF_SWEEP_SECONDS;
  if (seconds !== undefined && seconds !== "") {
    const value = /^\d+$/.test(seconds) ? Number(seconds) : NaN;
    if (!(value >= 1 && value <= 60))
      problems.push(
        `MGMT_STAFF_SWEEP_SECONDS: ${shown(seconds)} is not a whole number from 1 to 60 (a removed key must stop working within a minute)`,
      );
  }
  for (const [index, entry] of trustedProxyEntries(env).entries())
    if (!isIP(entry))
      problems.push(
        `MGMT_TRUSTED_PROXY: entry ${index + 1} ${shown(entry)} is not an IP address`,
      );
  return problems;
}

const trustedProxyEntries = (env) =>
  (env.MGMT_TRUSTED_PROXY || "")
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean);

/** The addresses whose X-Real-IP names the client (MGMT_TRUSTED_PROXY). */
export const trustedProxies = (env) =>
  trustedProxyEntries(env).map(plainAddress);

/**
 * Staff sign-in's settings, or null when it is off. Throws naming every
 * problem, as the server refuses to start with them.
 */
export function staffSettingsFromEnv(env) {
  const problems = staffSettingProblems(env);
  if (problems.length) throw new Error(problems.join("; "));
  if (!env.MGMT_FIREBASE_PROJECT) return null;
  return {
    project: env.MGMT_FIREBASE_PROJECT,
    secret: env.MGMT_STAFF_SECRET,
    emulatorHost: env.MGMT_FIRESTORE_EMULATOR_HOST || "",
    sessionHours: Number(env.MGMT_STAFF_SESSION_HOURS || 12),
    sweepSeconds: Number(env.MGMT_STAFF_SWEEP_SECONDS || 20),
  };
}

/** Why staff sign-in cannot use this service account, or null. */
export function serviceAccountProblem(account) {
  if (!account?.token_uri) return null;
  const problem = tokenUriProblem(account.token_uri);
  return problem
    ? `its token_uri ${shown(account.token_uri)} ${problem}`
    : null;
}

// "::ffff:127.0.0.1" is how an IPv4 client looks on a dual-stack socket.
function plainAddress(address) {
  const text = String(address ?? "");
  return text.startsWith("::ffff:") && isIP(text.slice(7)) === 4
    ? text.slice(7)
    : text;
}

/** The client of a request: the socket's address, or the proxy's X-Real-IP. */
export function clientOf(req, proxies) {
  const peer = plainAddress(req.socket.remoteAddress) || "unknown";
  if (!proxies.includes(peer)) return peer;
  const named = String(req.headers["x-real-ip"] ?? "").trim();
  // A proxy that names no valid client leaves all its clients one client.
  return isIP(named) ? plainAddress(named) : peer;
}

// A label the rules accept: 1 to 60 characters, no line break or control character.
function validLabel(label) {
  if (typeof label !== "string") return null;
  const length = [...label].length;
  if (length < 1 || length > LABEL_LIMIT) return null;
  return /[\u0000-\u001f\u007f\u2028\u2029]/.test(label) ? null : label;
}

const strings = (value) =>
  Array.isArray(value)
    ? value.filter((item) => typeof item === "string" && item)
    : [];

/** Reads the body up to `limit` bytes; null when it is longer. */
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    if (Number(req.headers["content-length"]) > limit) return resolve(null);
    const chunks = [];
    let length = 0;
    req.on("data", (chunk) => {
      length += chunk.length;
      if (length > limit) {
        req.removeAllListeners("data");
        req.pause();
        resolve(null);
      } else chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
    // A client gone before the end of its body (after "end" this changes nothing).
    req.on("close", () => resolve(null));
  });
}

// The key a body names, or { error }.
function keyOf(req, body) {
  const type = String(req.headers["content-type"] ?? "")
    .split(";")[0]
    .trim()
    .toLowerCase();
  if (type !== "application/json")
    return { error: "the body must be application/json" };
  if (body === null)
    return { error: `the body must be at most ${MAX_BODY} bytes` };
  let parsed;
  try {
    parsed = JSON.parse(body.toString("utf8"));
  } catch {
    return { error: "the body is not JSON" };
  }
  const key = parsed?.key;
  if (typeof key !== "string" || key === "")
    return { error: 'the body must be {"key": "<access or admin key>"}' };
  return { key };
}

/**
 * Staff sign-in for a management server.
 *   settings        staffSettingsFromEnv's answer
 *   serviceAccount  signs the custom tokens and, without an emulator, reads Firestore
 *   customToken     (uid, claims, serviceAccount) => token
 *   proxies         trustedProxies(env)
 *   now             the clock in milliseconds
 */
export function createStaffSignIn({
  settings,
  serviceAccount,
  customToken,
  proxies = [],
  log = (line) => console.log(line),
  now = Date.now,
}) {
  const firestore = firestoreClient({
    origin: settings.emulatorHost
      ? `http://${settings.emulatorHost}`
      : FIRESTORE_ORIGIN,
    project: settings.project,
    // The emulator's administrator; in production the service account's access token.
    token: settings.emulatorHost
      ? "owner"
      : serviceAccountTokens(serviceAccount, { scope: DATASTORE_SCOPE, now }),
    timeoutMs: FIRESTORE_TIMEOUT_MS,
  });

  const digestOf = (key) =>
    createHmac("sha256", settings.secret).update(key, "utf8").digest();

  // store/auth as digests: { digest, admin, label } per key, the key itself dropped.
  function keyring(data) {
    const labels =
      data?.labels && typeof data.labels === "object" ? data.labels : {};
    const entry = (key, admin) => ({
      digest: digestOf(key),
      admin,
      label: validLabel(Object.hasOwn(labels, key) ? labels[key] : null),
    });
    return [
      ...strings(data?.adminTokens).map((key) => entry(key, true)),
      ...strings(data?.tokens).map((key) => entry(key, false)),
    ];
  }

  let auth = null; // { keys, readAt }
  let authRead = null;
  async function currentKeys({ fresh = false } = {}) {
    if (!fresh && auth && now() - auth.readAt < AUTH_CACHE_MS) return auth.keys;
    authRead ??= firestore
      .get(AUTH_DOCUMENT)
      .then((document) => {
        auth = { keys: keyring(document?.data), readAt: now() };
        return auth.keys;
      })
      .finally(() => (authRead = null));
    return authRead;
  }

  // Every key is compared, whatever matched before: the time taken tells nothing.
  function match(keys, key) {
    const given = digestOf(key);
    let found = false;
    let admin = false;
    let label = null;
    for (const entry of keys) {
      const same = timingSafeEqual(given, entry.digest);
      found ||= same;
      admin ||= same && entry.admin;
      if (same && label === null) label = entry.label;
    }
    return found ? { digest: given.toString("hex"), admin, label } : null;
  }

  // Wrong keys (and attempts still being checked) per client, as times.
  const attempts = new Map();
  const recent = (client) => {
    const since = now() - WINDOW_MS;
    const kept = (attempts.get(client) ?? []).filter((a) => a.at > since);
    if (kept.length) attempts.set(client, kept);
    else attempts.delete(client);
    return kept;
  };
  function forgetIdleClients() {
    for (const client of [...attempts.keys()]) recent(client);
  }
  function reserve(client) {
    const kept = recent(client);
    if (kept.length >= WRONG_KEYS_PER_WINDOW)
      return {
        retryAfter: Math.max(
          1,
          Math.ceil(
            (Math.min(...kept.map((a) => a.at)) + WINDOW_MS - now()) / 1000,
          ),
        ),
      };
    if (!attempts.has(client) && attempts.size >= TRACKED_CLIENTS)
      forgetIdleClients();
    const attempt = { at: now() };
    attempts.set(client, [...kept, attempt]);
    return {
      attempt,
      release: () => {
        const list = attempts.get(client)?.filter((a) => a !== attempt);
        if (list?.length) attempts.set(client, list);
        else attempts.delete(client);
      },
    };
  }

  const logAttempt = (outcome, client, uid = "-", admin = false, reason) =>
    log(
      `[STAFF] sign-in ${outcome} client=${client} uid=${uid} admin=${admin}${
        reason ? ` reason=${printable(reason)}` : ""
      }`,
    );

  /** The answer to one request: { status, body, headers }. */
  async function answer(req) {
    const client = clientOf(req, proxies);
    const slot = reserve(client);
    if (slot.retryAfter) {
      logAttempt("limited", client);
      return {
        status: 429,
        headers: { "Retry-After": String(slot.retryAfter) },
        body: { error: "too many wrong keys", retryAfter: slot.retryAfter },
      };
    }
    const body = await readBody(req, MAX_BODY).catch(() => null);
    const given = keyOf(req, body);
    if (given.error) {
      slot.release();
      logAttempt("bad request", client);
      return {
        status: 400,
        // The rest of a body too long is not read.
        headers: body === null ? { Connection: "close" } : {},
        body: { error: given.error },
      };
    }
    let keys;
    try {
      keys = await currentKeys();
    } catch (error) {
      slot.release();
      logAttempt("error", client, "-", false, error.message);
      return { status: 503, body: { error: "the keys cannot be read now" } };
    }
    const found = match(keys, given.key);
    if (!found) {
      slot.attempt.at = now();
      logAttempt("wrong key", client);
      return { status: 401, body: { error: "wrong key" } };
    }
    slot.release();
    const uid = `staff-${found.digest.slice(0, 32)}`;
    const session = randomBytes(16).toString("hex");
    const createdAt = new Date(now());
    const expiresAt = new Date(
      createdAt.getTime() + settings.sessionHours * 3_600_000,
    );
    try {
      await firestore.write(`${SESSIONS}/${session}`, {
        uid,
        admin: found.admin,
        keyDigest: found.digest,
        createdAt,
        expiresAt,
      });
    } catch (error) {
      logAttempt("error", client, uid, found.admin, error.message);
      return { status: 503, body: { error: "no session can be made now" } };
    }
    const claims = { staff: true, admin: found.admin, session };
    if (found.label !== null) claims.label = found.label;
    logAttempt("ok", client, uid, found.admin);
    return {
      status: 200,
      body: {
        token: customToken(uid, claims, serviceAccount),
        uid,
        admin: found.admin,
        label: found.label,
        expiresAt: expiresAt.toISOString(),
      },
    };
  }

  // Why a session must go, or null when it may stay. A session made after
  // `keysReadAt` may come from a key added since (a sign-in reads the keys
  // afresh): the next sweep judges it against a newer list.
  function staleReason(data, adminDigests, allDigests, keysReadAt) {
    if (!(data.expiresAt instanceof Date) || data.expiresAt.getTime() <= now())
      return "expired";
    if (data.createdAt instanceof Date && data.createdAt.getTime() > keysReadAt)
      return null;
    const digest = typeof data.keyDigest === "string" ? data.keyDigest : "";
    if (!allDigests.has(digest)) return "removed key";
    if (data.admin === true && !adminDigests.has(digest)) return "demoted";
    return null;
  }

  let sweeping = null;
  /** One sweep; never throws. Resolves with the count of sessions deleted, or null on a failure. */
  function sweep() {
    sweeping ??= (async () => {
      try {
        const keysReadAt = now();
        const keys = await currentKeys({ fresh: true });
        const hex = (entry) => entry.digest.toString("hex");
        const allDigests = new Set(keys.map(hex));
        const adminDigests = new Set(keys.filter((e) => e.admin).map(hex));
        forgetIdleClients();
        const counts = {};
        for (const session of await firestore.list(SESSIONS)) {
          const reason = staleReason(
            session.data,
            adminDigests,
            allDigests,
            keysReadAt,
          );
          if (!reason) continue;
          if (await firestore.remove(session.path))
            counts[reason] = (counts[reason] ?? 0) + 1;
        }
        const removed = Object.values(counts).reduce((a, b) => a + b, 0);
        if (removed)
          log(
            `[STAFF] sweep deleted ${removed} session(s): ${Object.entries(
              counts,
            )
              .map(([reason, count]) => `${reason} ${count}`)
              .join(", ")}`,
          );
        return removed;
      } catch (error) {
        log(
          `[STAFF] sweep failed, trying again in ${settings.sweepSeconds} s: ${printable(error?.message ?? error)}`,
        );
        return null;
      } finally {
        sweeping = null;
      }
    })();
    return sweeping;
  }

  let timer = null;
  return {
    answer,
    sweep,
    /** Sweeps now and every sweepSeconds until stop(). */
    start() {
      if (timer) return;
      sweep();
      timer = setInterval(sweep, settings.sweepSeconds * 1000);
      timer.unref();
    },
    stop() {
      clearInterval(timer);
      timer = null;
    },
  };
}
