// The service account's access tokens (JWT-bearer grant) against a real HTTP
// server on loopback standing in for the token endpoint: it checks each
// assertion's signature with the account's public key, as Google does.
import assert from "node:assert/strict";
import { createVerify, generateKeyPairSync } from "node:crypto";
import http from "node:http";
import { after, before, test } from "node:test";

import { serviceAccountTokens } from "../../server/google-token.mjs";
import { freePort } from "./emulators.mjs";

const SCOPE = "https://www.googleapis.com/auth/datastore";
const { privateKey, publicKey } = generateKeyPairSync("rsa", {
  modulusLength: 2048,
  privateKeyEncoding: { type: "pkcs8", format: "pem" },
  publicKeyEncoding: { type: "spki", format: "pem" },
});
const decode = (part) => JSON.parse(Buffer.from(part, "base64url").toString());

let server, tokenUri, account;
const grants = []; // what the endpoint received, checked
const answers = []; // [status, body] per request; default: a fresh token

before(async () => {
  let issued = 0;
  server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const form = new URLSearchParams(body);
      const [header, claims, signature] = (form.get("assertion") ?? "").split(
        ".",
      );
      grants.push({
        method: req.method,
        type: req.headers["content-type"],
        grantType: form.get("grant_type"),
        header: decode(header),
        claims: decode(claims),
        signed: createVerify("RSA-SHA256")
          .update(`${header}.${claims}`)
          .verify(publicKey, Buffer.from(signature, "base64url")),
      });
      const [status, answer] = answers.shift() ?? [
        200,
        { access_token: `ya29.token-${++issued}`, expires_in: 3599 },
      ];
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(typeof answer === "string" ? answer : JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  tokenUri = `http://127.0.0.1:${server.address().port}/token`;
  account = {
    client_email: "staff-signer@demo-ervalda.iam.gserviceaccount.com",
    private_key: privateKey,
    private_key_id: "key-1",
    token_uri: tokenUri,
  };
});
after(() => server.close());

test("asks with a signed assertion, keeps the token until shortly before it expires", async () => {
  grants.length = 0;
  let clock = Date.parse("2026-03-02T07:00:00Z");
  const accessToken = serviceAccountTokens(account, {
    scope: SCOPE,
    now: () => clock,
  });
  // Callers at the same moment share one request.
  const first = await Promise.all([accessToken(), accessToken()]);
  assert.deepEqual(first, ["ya29.token-1", "ya29.token-1"]);
  assert.equal(grants.length, 1);
  const [grant] = grants;
  assert.equal(grant.method, "POST");
  assert.equal(grant.type, "application/x-www-form-urlencoded");
  assert.equal(grant.grantType, "urn:ietf:params:oauth:grant-type:jwt-bearer");
  assert.equal(grant.signed, true);
  assert.deepEqual(grant.header, { alg: "RS256", typ: "JWT", kid: "key-1" });
  const iat = Math.floor(clock / 1000);
  assert.deepEqual(grant.claims, {
    iss: account.client_email,
    scope: SCOPE,
    aud: tokenUri,
    iat,
    exp: iat + 3600,
  });

  // 54 minutes on: still the same token. At 55 (five minutes before its end): a new one.
  clock += 54 * 60_000;
  assert.equal(await accessToken(), "ya29.token-1");
  assert.equal(grants.length, 1);
  clock += 60_000;
  assert.equal(await accessToken(), "ya29.token-2");
  assert.equal(grants.length, 2);
  assert.equal(grants[1].claims.iat, iat + 55 * 60);
});

test("a refusal or a malformed answer fails without the assertion; the next call asks again", async () => {
  const accessToken = serviceAccountTokens(account, { scope: SCOPE });
  const cases = [
    [400, { error: "invalid_grant" }, /answered 400 .*invalid_grant/],
    [200, "not json", /sent no access_token/],
    [200, { token_type: "Bearer" }, /sent no access_token/],
  ];
  for (const [status, body, message] of cases) {
    grants.length = 0;
    answers.push([status, body]);
    const error = await accessToken().catch((e) => e);
    assert.ok(error instanceof Error, JSON.stringify(body));
    assert.match(error.message, message);
    for (const secret of ["eyJ", "PRIVATE KEY", privateKey.slice(40, 80)])
      assert.ok(!error.message.includes(secret), error.message);
    assert.equal(grants.length, 1);
  }
  assert.match(await accessToken(), /^ya29\.token-/);

  const port = await freePort();
  const silent = serviceAccountTokens(
    { ...account, token_uri: `http://127.0.0.1:${port}/token` },
    { scope: SCOPE },
  );
  await assert.rejects(
    silent(),
    new RegExp(`no answer from 127\\.0\\.0\\.1:${port} \\(ECONNREFUSED\\)`),
  );
});

test("the assertion goes over HTTPS only, or to this machine", () => {
  for (const uri of [
    "http://oauth2.example/token",
    "ftp://127.0.0.1/token",
    "not a url",
  ])
    assert.throws(
      () =>
        serviceAccountTokens({ ...account, token_uri: uri }, { scope: SCOPE }),
      /token_uri is not/,
      uri,
    );
  // Without token_uri the account's own endpoint is Google's.
  assert.equal(
    typeof serviceAccountTokens(
      { ...account, token_uri: undefined },
      { scope: SCOPE },
    ),
    "function",
  );
});
