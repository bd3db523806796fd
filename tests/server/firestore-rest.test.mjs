// The Firestore REST module that the seeder, the end-to-end tests and the
// benchmark share: values both ways, the requests it makes (a loopback server
// records them), and a round trip through the real Firestore emulator.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import {
  FirestoreError,
  firestoreClient,
  fromFields,
  fromValue,
  toFields,
  toValue,
} from "../../server/firestore-rest.mjs";
import { missingEmulators, startFirestoreEmulator } from "./emulators.mjs";

const HOSTILE =
  '<style>main{display:none}</style><img src=x onerror="alert(1)">Tűzriadó! 🔥';

test("plain values and their REST form, both ways", () => {
  const at = new Date("2026-03-02T07:15:00.250Z");
  const cases = [
    [null, { nullValue: null }],
    [true, { booleanValue: true }],
    [false, { booleanValue: false }],
    [0, { integerValue: "0" }],
    [-42, { integerValue: "-42" }],
    [2.5, { doubleValue: 2.5 }],
    [2n ** 63n - 1n, { integerValue: "9223372036854775807" }],
    ["", { stringValue: "" }],
    [HOSTILE, { stringValue: HOSTILE }],
    ["é".repeat(2000), { stringValue: "é".repeat(2000) }],
    [at, { timestampValue: "2026-03-02T07:15:00.250Z" }],
    [Buffer.from([0, 255, 1]), { bytesValue: "AP8B" }],
    [[], { arrayValue: { values: [] } }],
    [
      [1, "a", null],
      {
        arrayValue: {
          values: [
            { integerValue: "1" },
            { stringValue: "a" },
            { nullValue: null },
          ],
        },
      },
    ],
    [
      { version: "3.0.1", warn: false },
      {
        mapValue: {
          fields: {
            version: { stringValue: "3.0.1" },
            warn: { booleanValue: false },
          },
        },
      },
    ],
  ];
  for (const [plain, rest] of cases) {
    assert.deepEqual(toValue(plain), rest, String(plain));
    assert.deepEqual(fromValue(rest), plain, JSON.stringify(rest));
  }
  // Integers beyond a double's exact range come back exact.
  assert.equal(
    fromValue({ integerValue: "9007199254740993" }),
    9007199254740993n,
  );
  assert.equal(
    fromValue({ integerValue: "9007199254740991" }),
    9007199254740991,
  );
  // The REST form of a double may be text; an empty map or array may omit its content.
  assert.ok(Number.isNaN(fromValue({ doubleValue: "NaN" })));
  assert.equal(fromValue({ doubleValue: "Infinity" }), Infinity);
  assert.deepEqual(toValue(-Infinity), { doubleValue: "-Infinity" });
  assert.deepEqual(fromValue({ mapValue: {} }), {});
  assert.deepEqual(fromValue({ arrayValue: {} }), []);
  assert.deepEqual(
    fromValue({ timestampValue: "2026-03-02T07:15:00.123456Z" }),
    new Date("2026-03-02T07:15:00.123Z"),
  );
  assert.deepEqual(fromFields(toFields({ a: { b: [{ c: 1 }] } })), {
    a: { b: [{ c: 1 }] },
  });
});

test("refuses what has no Firestore value, and unknown REST values", () => {
  for (const value of [
    undefined,
    () => 1,
    Symbol("s"),
    new Map([["a", 1]]),
    new Date("not a date"),
    { nested: { undefinedField: undefined } },
  ])
    assert.throws(() => toValue(value), TypeError, String(value));
  for (const rest of [{}, null, { fooValue: 1 }])
    assert.throws(() => fromValue(rest), TypeError, JSON.stringify(rest));
});

describe("the requests it makes", () => {
  const seen = [];
  const answers = [];
  let server, client;

  before(async () => {
    server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        seen.push({
          method: req.method,
          url: req.url,
          authorization: req.headers.authorization,
          body: body ? JSON.parse(body) : null,
        });
        const [status, answer] = answers.shift() ?? [200, {}];
        if (answer === "hang") return;
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(answer));
      });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    client = firestoreClient({
      origin: `http://127.0.0.1:${server.address().port}`,
      project: "demo-rest",
      token: "secret-token-1234",
      timeoutMs: 1000,
    });
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });

  const NAME = "projects/demo-rest/databases/(default)/documents";
  const DOCS = `/v1/${NAME}`;

  test("write, merge, get, list and remove", async () => {
    seen.length = 0;
    const stored = {
      name: `${NAME}/informations/a b?é`,
      fields: { priority: { integerValue: "2" } },
      createTime: "2026-01-01T00:00:00.000001Z",
      updateTime: "2026-01-01T00:00:00.000002Z",
    };
    answers.push(
      [200, stored],
      [200, stored],
      [200, stored],
      [404, { error: { status: "NOT_FOUND" } }],
      [200, { documents: [stored], nextPageToken: "next page" }],
      [200, { documents: [stored] }],
      [200, {}],
      [400, { error: { status: "FAILED_PRECONDITION" } }],
    );
    const written = await client.write("informations/a b?é", { priority: 2 });
    assert.deepEqual(written, {
      path: "informations/a b?é",
      id: "a b?é",
      data: { priority: 2 },
      createTime: stored.createTime,
      updateTime: stored.updateTime,
    });
    await client.write(
      "informations/x",
      { priority: 0, "odd`name": 1 },
      { merge: true },
    );
    assert.equal((await client.get("informations/a b?é")).data.priority, 2);
    assert.equal(await client.get("informations/missing"), null);
    assert.deepEqual(
      (await client.list("informations")).map((d) => d.id),
      ["a b?é", "a b?é"],
    );
    assert.equal(await client.remove("store/live"), true);
    assert.equal(await client.remove("store/live"), false);

    assert.deepEqual(
      seen.map((r) => `${r.method} ${r.url}`),
      [
        `PATCH ${DOCS}/informations/a%20b%3F%C3%A9`,
        `PATCH ${DOCS}/informations/x?updateMask.fieldPaths=priority&updateMask.fieldPaths=%60odd%5C%60name%60`,
        `GET ${DOCS}/informations/a%20b%3F%C3%A9`,
        `GET ${DOCS}/informations/missing`,
        `GET ${DOCS}/informations?pageSize=300`,
        `GET ${DOCS}/informations?pageSize=300&pageToken=next+page`,
        `DELETE ${DOCS}/store/live?currentDocument.exists=true`,
        `DELETE ${DOCS}/store/live?currentDocument.exists=true`,
      ],
    );
    assert.ok(
      seen.every((r) => r.authorization === "Bearer secret-token-1234"),
    );
    assert.deepEqual(seen[0].body, {
      fields: { priority: { integerValue: "2" } },
    });
  });

  test("commit writes every document in one request, under its plain name", async () => {
    seen.length = 0;
    answers.push([200, {}]);
    await client.commit({
      "informations/vector 1": { title: HOSTILE },
      "store/live": { content: "x" },
    });
    assert.equal(seen.length, 1);
    assert.equal(seen[0].url, `${DOCS}:commit`);
    assert.deepEqual(
      seen[0].body.writes.map((w) => w.update.name),
      [`${NAME}/informations/vector 1`, `${NAME}/store/live`],
    );
    assert.deepEqual(seen[0].body.writes[0].update.fields, {
      title: { stringValue: HOSTILE },
    });
  });

  test("paths that would resolve elsewhere are refused before any request", async () => {
    seen.length = 0;
    for (const bad of [
      "",
      "store/",
      "/store/live",
      "store//live",
      "store/../x",
      "./a",
    ]) {
      await assert.rejects(client.get(bad), TypeError, bad);
      await assert.rejects(client.write(bad, {}), TypeError, bad);
      await assert.rejects(client.commit({ [bad]: {} }), TypeError, bad);
    }
    assert.throws(
      () =>
        firestoreClient({ origin: "http://x", project: "../p", token: "t" }),
      TypeError,
    );
    assert.deepEqual(seen, []);
  });

  test("failures carry the status, never the token; silence is unreachable", async () => {
    answers.push([403, { error: { status: "PERMISSION_DENIED" } }]);
    const refused = await client.write("store/live", {}).catch((e) => e);
    assert.ok(refused instanceof FirestoreError);
    assert.equal(refused.status, 403);
    assert.equal(refused.unreachable, false);
    assert.match(
      refused.message,
      /^writing store\/live: 403 .*PERMISSION_DENIED/,
    );
    assert.doesNotMatch(refused.message, /secret-token/);

    answers.push([200, "hang"]);
    const silent = await client.get("store/live").catch((e) => e);
    assert.equal(silent.unreachable, true);
    assert.match(
      silent.message,
      /^reading store\/live: no answer from 127\.0\.0\.1:\d+ \(no answer within 1000 ms\)$/,
    );

    const closed = firestoreClient({
      origin: "http://127.0.0.1:2",
      project: "demo-rest",
      token: "secret-token-1234",
    });
    const refusedConnection = await closed.list("changes").catch((e) => e);
    assert.equal(refusedConnection.unreachable, true);
    assert.match(
      refusedConnection.message,
      /^listing changes: no answer from 127\.0\.0\.1:2 \(ECONNREFUSED\)$/,
    );
  });
  test("a token function is asked before every request; its failure is no request", async () => {
    seen.length = 0;
    const tokens = ["first-token", "second-token"];
    const renewing = firestoreClient({
      origin: `http://127.0.0.1:${server.address().port}`,
      project: "demo-rest",
      token: async () => tokens.shift(),
    });
    answers.push([404, {}], [404, {}]);
    await renewing.get("store/a");
    await renewing.get("store/b");
    assert.deepEqual(
      seen.map((r) => r.authorization),
      ["Bearer first-token", "Bearer second-token"],
    );

    const failing = firestoreClient({
      origin: `http://127.0.0.1:${server.address().port}`,
      project: "demo-rest",
      token: () => {
        throw new Error("token request: 400 invalid_grant");
      },
    });
    const error = await failing.get("store/auth").catch((e) => e);
    assert.ok(error instanceof FirestoreError);
    assert.equal(error.unreachable, true);
    assert.equal(
      error.message,
      "reading store/auth: no access token (token request: 400 invalid_grant)",
    );
    assert.equal(seen.length, 2);
  });
});

describe(
  "through the real Firestore emulator",
  { skip: missingEmulators() },
  () => {
    let emulator, client;

    before(async () => {
      emulator = await startFirestoreEmulator();
      client = firestoreClient({
        origin: emulator.origin,
        project: "demo-rest-round-trip",
        token: "owner",
      });
    });
    after(() => emulator?.stop());

    test("every kind of value comes back as written", async () => {
      const data = {
        nothing: null,
        yes: true,
        count: 42,
        large: 2n ** 62n,
        share: 0.25,
        text: HOSTILE,
        long: "é".repeat(2000),
        at: new Date("2026-03-02T07:15:00.250Z"),
        bytes: Buffer.from("bájt"),
        list: [1, "két", { deep: [true] }],
        map: { allowedVersions: [{ version: "3.0.1", warn: false }] },
      };
      const written = await client.write("store/round trip", data);
      assert.deepEqual(written.data, data);
      assert.deepEqual((await client.get("store/round trip")).data, data);
    });

    test("merge changes only the given fields; remove says whether there was one", async () => {
      await client.write("informations/demo-info-3", {
        title: "Ebéd",
        priority: 0,
      });
      await client.write(
        "informations/demo-info-3",
        { priority: 2 },
        { merge: true },
      );
      assert.deepEqual((await client.get("informations/demo-info-3")).data, {
        title: "Ebéd",
        priority: 2,
      });
      await client.write("informations/demo-info-3", { priority: 1 });
      assert.deepEqual((await client.get("informations/demo-info-3")).data, {
        priority: 1,
      });
      assert.equal(await client.remove("informations/demo-info-3"), true);
      assert.equal(await client.remove("informations/demo-info-3"), false);
      assert.equal(await client.get("informations/demo-info-3"), null);
    });

    test("lists every page and commits all at once", async () => {
      const documents = {};
      for (let i = 0; i < 320; i++)
        documents[`changes/c-${i}`] = { lesson: i % 9 };
      await client.commit(documents);
      const listed = await client.list("changes");
      assert.equal(listed.length, 320);
      assert.deepEqual(
        new Set(listed.map((d) => d.path)),
        new Set(Object.keys(documents)),
      );
      // An invalid write spoils the whole commit.
      await assert.rejects(
        client.commit({
          "changes/c-0": { lesson: 99 },
          "changes/c-1/sub": { lesson: 99 },
        }),
        FirestoreError,
      );
      assert.equal((await client.get("changes/c-0")).data.lesson, 0);
    });
  },
);
