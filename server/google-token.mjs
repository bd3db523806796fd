// OAuth2 access tokens for the service account (the JWT-bearer grant): the
// management server reads and writes Firestore with them. A token is kept
// until shortly before it expires; callers at the same moment share one
// request. Neither the signed assertion nor the token appears in an error.
import { createSign } from "node:crypto";

import { noAnswerReason } from "./firestore-rest.mjs";

export const DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
const GRANT_TYPE = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// A token is renewed this long before it expires, so none expires in flight.
const RENEW_BEFORE_MS = 5 * 60_000;
const ASSERTION_SECONDS = 3600;

const base64url = (value) =>
  Buffer.from(JSON.stringify(value)).toString("base64url");

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

/**
 * Why the account's token endpoint cannot be used, or null. Plain HTTP only
 * to this machine itself: the assertion grants access for an hour.
 */
export function tokenUriProblem(tokenUri) {
  let url;
  try {
    url = new URL(tokenUri);
  } catch {
    return "is not a URL";
  }
  if (url.protocol === "https:") return null;
  if (url.protocol === "http:" && LOOPBACK.has(url.hostname)) return null;
  return "is not an https URL";
}

/** The signed assertion that asks `tokenUri` for a token with `scope`. */
export function grantAssertion(account, scope, tokenUri, nowMs) {
  const iat = Math.floor(nowMs / 1000);
  const header = { alg: "RS256", typ: "JWT" };
  if (account.private_key_id) header.kid = account.private_key_id;
  const unsigned = `${base64url(header)}.${base64url({
    iss: account.client_email,
    scope,
    aud: tokenUri,
    iat,
    exp: iat + ASSERTION_SECONDS,
  })}`;
  const signature = createSign("RSA-SHA256")
    .update(unsigned)
    .sign(account.private_key)
    .toString("base64url");
  return `${unsigned}.${signature}`;
}

/**
 * An async function that answers a valid access token of `account` (a
 * service-account JSON) for `scope`.
 *   now        the clock in milliseconds (tests move it)
 *   timeoutMs  the limit of one token request
 */
export function serviceAccountTokens(
  account,
  { scope, now = Date.now, timeoutMs = 10_000 },
) {
  const tokenUri = account.token_uri || DEFAULT_TOKEN_URI;
  const problem = tokenUriProblem(tokenUri);
  if (problem) throw new Error(`the service account's token_uri ${problem}`);
  const endpoint = new URL(tokenUri).host;
  let current = null; // { token, renewAt }
  let pending = null;

  async function request() {
    const body = new URLSearchParams({
      grant_type: GRANT_TYPE,
      assertion: grantAssertion(account, scope, tokenUri, now()),
    });
    let response;
    try {
      response = await fetch(tokenUri, {
        method: "POST",
        headers: { "Content-Type": "application/x-www-form-urlencoded" },
        body,
        signal: AbortSignal.timeout(timeoutMs),
      });
    } catch (error) {
      const reason = noAnswerReason(error, timeoutMs);
      throw new Error(`token request: no answer from ${endpoint} (${reason})`);
    }
    const text = await response.text();
    if (!response.ok)
      throw new Error(
        `token request: ${endpoint} answered ${response.status} ${text.slice(0, 300)}`,
      );
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
    const lifetime = Number(answer?.expires_in);
    if (typeof answer?.access_token !== "string" || !answer.access_token)
      throw new Error(`token request: ${endpoint} sent no access_token`);
    const lifetimeMs = Number.isFinite(lifetime) ? lifetime * 1000 : 0;
    return {
      token: answer.access_token,
      // A short-lived token is still used once, by the request that asked.
      renewAt: now() + Math.max(0, lifetimeMs - RENEW_BEFORE_MS),
    };
  }

  return async function accessToken() {
    if (current && now() < current.renewAt) return current.token;
    pending ??= request().finally(() => (pending = null));
    current = await pending;
    return current.token;
  };
}
