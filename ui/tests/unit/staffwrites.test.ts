// Every write of the panel, as the batch it commits: the content write with
// who and when, and its audit entry. What the rules make of them: the
// Chromium tests (tests/e2e/panel-only, management).
import { describe, expect, it, vi } from "vitest";

interface Op {
  op: "set" | "delete";
  path: string;
  data?: Record<string, unknown>;
}
const committed = vi.hoisted(() => ({
  batches: [] as Op[][],
  // What a transaction reads: the documents by path.
  stored: new Map<string, Record<string, unknown>>(),
}));

vi.mock(import("firebase/firestore"), async (original) => {
  const actual = await original();
  let autoId = 0;
  type Ref = { path: string };
  return {
    ...actual,
    serverTimestamp: () => "SERVER_TIME" as never,
    collection: ((_db: unknown, path: string) => ({ path })) as never,
    doc: ((parent: Ref | object, ...segments: string[]) => {
      const path =
        "path" in parent && segments.length === 0
          ? `${(parent as Ref).path}/auto-${++autoId}`
          : segments.join("/");
      return { path, id: path.split("/").at(-1) };
    }) as never,
    // A transaction commits its writes as one batch, after its reads.
    runTransaction: (async (
      _db: unknown,
      run: (transaction: object) => Promise<void>,
    ) => {
      const ops: Op[] = [];
      await run({
        get: async (ref: Ref) => {
          const data = committed.stored.get(ref.path);
          return { exists: () => data !== undefined, data: () => data };
        },
        set: (ref: Ref, data: Record<string, unknown>) =>
          ops.push({ op: "set", path: ref.path, data }),
      });
      committed.batches.push(ops);
    }) as never,
    writeBatch: (() => {
      const ops: Op[] = [];
      return {
        set: (ref: Ref, data: Record<string, unknown>) =>
          ops.push({ op: "set", path: ref.path, data }),
        delete: (ref: Ref) => ops.push({ op: "delete", path: ref.path }),
        commit: async () => void committed.batches.push(ops),
      };
    }) as never,
  };
});

const writes = await import("../../src/lib/staffwrites");
const { localDay } = await import("../../src/lib/calendar");
const { Timestamp } = await import("firebase/firestore");

const UID = `staff-${"1".repeat(32)}`;
const session = (label: string | null = "Titkárság") => ({
  db: {} as never,
  uid: UID,
  admin: true,
  label,
  sessionId: "s",
});

async function batchOf(write: () => Promise<void>): Promise<Op[]> {
  committed.batches.length = 0;
  await write();
  expect(committed.batches).toHaveLength(1);
  return committed.batches[0]!;
}

const STAMP = { editedBy: UID, editedAt: "SERVER_TIME" };

/** A stored document as an edit dialog opened it. */
const opened = (path: string, data: Record<string, unknown>) => {
  committed.stored.set(path, data);
  return data;
};
const OLD_NOTICE = () => ({
  title: "Régi",
  description: "",
  priority: 0,
  timestamp: Timestamp.fromMillis(1_700_000_000_000),
  editedBy: "staff-other",
  editedAt: Timestamp.fromMillis(1_700_000_100_000),
});

describe("each write and its audit entry, in one batch", () => {
  const s = session();
  it.each([
    [
      "a change",
      () =>
        writes.addChange(s, {
          lesson: 3,
          subject: "Matematika",
          from: "Kiss Anna",
          to: "Nagy Béla",
          room: "12",
          note: "egy\nkettő",
        }),
      "set",
      /^changes\/auto-\d+$/,
      "create",
      "Helyettesítés: 3. óra, Matematika",
    ],
    [
      "a change for another day",
      () =>
        writes.addChange(s, {
          lesson: 1,
          subject: "Kémia",
          from: "",
          to: "",
          room: "",
          note: "",
          day: "2099-01-05",
        }),
      "set",
      /^changes\/auto-\d+$/,
      "create",
      "Helyettesítés (2099. 01. 05.): 1. óra, Kémia",
    ],
    [
      "a removed change of another day",
      () =>
        writes.removeChange(s, "c2", {
          lesson: 1,
          subject: "Kémia",
          day: "2099-01-05",
        }),
      "delete",
      /^changes\/c2$/,
      "delete",
      "Helyettesítés törölve (2099. 01. 05.): 1. óra, Kémia",
    ],
    [
      "a removed change of today",
      () =>
        writes.removeChange(s, "c3", {
          lesson: 1,
          subject: "Kémia",
          day: localDay(Date.now()),
        }),
      "delete",
      /^changes\/c3$/,
      "delete",
      "Helyettesítés törölve: 1. óra, Kémia",
    ],
    [
      "a removed change",
      () =>
        writes.removeChange(s, "c1", { lesson: "0", subject: "Testnevelés" }),
      "delete",
      /^changes\/c1$/,
      "delete",
      "Helyettesítés törölve: 0. óra, Testnevelés",
    ],
    [
      "the switch on",
      () => writes.setStatusBarSwitch(s, true),
      "set",
      /^changes\/disableActivityBar$/,
      "create",
      "Rendhagyó órarend bekapcsolva (a státusz sáv rejtve)",
    ],
    [
      "the switch off",
      () => writes.setStatusBarSwitch(s, false),
      "delete",
      /^changes\/disableActivityBar$/,
      "delete",
      "Rendhagyó órarend kikapcsolva",
    ],
    [
      "a notice",
      () =>
        writes.addInformation(s, {
          title: "Fogadóóra",
          description: "<b>17</b> órától",
          priority: 1,
        }),
      "set",
      /^informations\/auto-\d+$/,
      "create",
      "Információ: Fogadóóra",
    ],
    [
      "an edited notice without a title",
      () =>
        writes.editInformation(
          s,
          "n1",
          { title: " ", description: "x", priority: 0 },
          opened("informations/n1", OLD_NOTICE()),
        ),
      "set",
      /^informations\/n1$/,
      "update",
      "Információ módosítva: (cím nélkül)",
    ],
    [
      "an edited change",
      () =>
        writes.editChange(
          s,
          "c1",
          {
            lesson: 2,
            subject: "Kémia",
            from: "",
            to: "",
            room: "",
            note: "",
          },
          opened("changes/c1", { lesson: 1, subject: "Fizika" }),
        ),
      "set",
      /^changes\/c1$/,
      "update",
      "Helyettesítés módosítva: 2. óra, Kémia",
    ],
    [
      "a restored notice",
      () =>
        writes.restoreDocument(
          s,
          "informations",
          "n2",
          OLD_NOTICE(),
          "Információ visszaállítva: Régi",
        ),
      "set",
      /^informations\/n2$/,
      "restore",
      "Információ visszaállítva: Régi",
    ],
    [
      "a removed notice",
      () => writes.removeInformation(s, "n1", "Fogadóóra"),
      "delete",
      /^informations\/n1$/,
      "delete",
      "Információ törölve: Fogadóóra",
    ],
    [
      "a broadcast",
      () => writes.sendLive(s, "Tűzriadó-gyakorlat\n10 órakor", 60),
      "set",
      /^store\/live$/,
      "create",
      "Élő információ: Tűzriadó-gyakorlat 10 órakor",
    ],
    [
      "the broadcast ended",
      () => writes.endLive(s),
      "delete",
      /^store\/live$/,
      "delete",
      "Élő információ törölve",
    ],
    [
      "an alert",
      () =>
        writes.sendAlert(
          s,
          {
            content: "Tűzriadó!",
            backgroundColor: "#b00020",
            color: "#ffffff",
            icon: "flame",
          },
          30,
        ),
      "set",
      /^store\/overlayalert$/,
      "create",
      "Figyelmeztetés: Tűzriadó!",
    ],
    [
      "an alert until ended",
      () =>
        writes.sendAlert(
          s,
          {
            content: "Tűzriadó!",
            backgroundColor: "#b00020",
            color: "#ffffff",
            icon: "flame",
          },
          writes.UNTIL_ENDED,
        ),
      "set",
      /^store\/overlayalert$/,
      "create",
      "Figyelmeztetés (visszavonásig): Tűzriadó!",
    ],
    [
      "the alert ended",
      () => writes.endAlert(s),
      "delete",
      /^store\/overlayalert$/,
      "delete",
      "Figyelmeztetés befejezve",
    ],
  ] as const)("%s", async (_name, write, op, path, action, summary) => {
    const [content, audit, ...rest] = await batchOf(write);
    expect(rest).toEqual([]);
    expect(content).toMatchObject({ op });
    expect(content!.path).toMatch(path);
    if (op === "set") expect(content!.data).toMatchObject(STAMP);
    expect(audit).toEqual({
      op: "set",
      path: expect.stringMatching(/^audit\/auto-\d+$/),
      data: {
        at: "SERVER_TIME",
        by: UID,
        label: "Titkárság",
        action,
        path: content!.path,
        summary,
      },
    });
  });

  it("stores a change's fields as the display reads them, the note's line breaks as <br>", async () => {
    const [content] = await batchOf(() =>
      writes.addChange(s, {
        lesson: 8,
        subject: "Fizika",
        from: "",
        to: "elmarad",
        room: "",
        note: "a\r\nb\rc\nd",
      }),
    );
    expect(content!.data).toEqual({
      lesson: 8,
      subject: "Fizika",
      from: "",
      to: "elmarad",
      room: "",
      description: "a<br>b<br>c<br>d",
      timestamp: expect.any(Timestamp),
      ...STAMP,
    });
  });

  it("stores a change for today without a day, as before, and one for another day with it", async () => {
    const fields = {
      lesson: 2,
      subject: "Ének",
      from: "",
      to: "",
      room: "",
      note: "",
    };
    const stored = async (day?: string) =>
      (await batchOf(() => writes.addChange(s, { ...fields, day })))[0]!.data;
    expect(await stored()).not.toHaveProperty("day");
    expect(await stored(localDay(Date.now()))).not.toHaveProperty("day");
    expect(await stored("2099-01-05")).toMatchObject({ day: "2099-01-05" });
  });

  it("stores a notice's window as timestamps, and only the edges it has", async () => {
    const fields = { title: "T", description: "", priority: 0 as const };
    const cases: [object, Record<string, number | undefined>][] = [
      [{}, {}],
      [{ showFrom: null, showUntil: null }, {}],
      [{ showFrom: 1_900_000_000_000 }, { showFrom: 1_900_000_000_000 }],
      [
        { showFrom: 1_900_000_000_000, showUntil: 1_900_000_360_000 },
        { showFrom: 1_900_000_000_000, showUntil: 1_900_000_360_000 },
      ],
    ];
    for (const [window, expected] of cases) {
      for (const write of [
        () => writes.addInformation(s, { ...fields, ...window }),
        () =>
          writes.editInformation(
            s,
            "n",
            { ...fields, ...window },
            opened("informations/n", OLD_NOTICE()),
          ),
      ]) {
        const data = (await batchOf(write))[0]!.data!;
        const edges = Object.fromEntries(
          ["showFrom", "showUntil"]
            .filter((name) => name in data)
            .map((name) => [
              name,
              (data[name] as InstanceType<typeof Timestamp>).toMillis(),
            ]),
        );
        expect(edges, JSON.stringify(window)).toEqual(expected);
      }
    }
  });

  it("keeps an edited notice's first time, and an unknown one becomes now", async () => {
    const fields = { title: "T", description: "", priority: 2 as const };
    const [kept] = await batchOf(() =>
      writes.editInformation(
        s,
        "n",
        fields,
        opened("informations/n", OLD_NOTICE()),
      ),
    );
    expect(
      (kept!.data!["timestamp"] as InstanceType<typeof Timestamp>).toMillis(),
    ).toBe(1_700_000_000_000);
    const before = Date.now();
    const { timestamp: _none, ...undated } = OLD_NOTICE();
    const [now] = await batchOf(() =>
      writes.editInformation(s, "n", fields, opened("informations/n", undated)),
    );
    expect(
      (now!.data!["timestamp"] as InstanceType<typeof Timestamp>).toMillis(),
    ).toBeGreaterThanOrEqual(before - 1000);
  });

  it("writes no edit of a document deleted or saved by someone since it was opened", async () => {
    const fields = { title: "Új", description: "", priority: 0 as const };
    const seen = opened("informations/n", OLD_NOTICE());
    const cases: [string, Record<string, unknown> | undefined, string][] = [
      ["deleted", undefined, "deleted"],
      [
        "saved by another",
        { ...seen, editedAt: Timestamp.fromMillis(1_700_000_200_000) },
        "changed",
      ],
      ["its title changed", { ...seen, title: "Más" }, "changed"],
      [
        "a field added",
        { ...seen, showUntil: Timestamp.fromMillis(1) },
        "changed",
      ],
    ];
    for (const [name, now, reason] of cases) {
      committed.batches.length = 0;
      if (now === undefined) committed.stored.delete("informations/n");
      else committed.stored.set("informations/n", now);
      const failure = await writes.editInformation(s, "n", fields, seen).then(
        () => null,
        (error: unknown) => error,
      );
      expect(failure, name).toBeInstanceOf(writes.EditConflictError);
      expect(
        (failure as InstanceType<typeof writes.EditConflictError>).reason,
        name,
      ).toBe(reason);
      expect(committed.batches, name).toEqual([]);
    }
    // Gone already when the dialog opened: refused as deleted, nothing written.
    committed.stored.set("informations/n", seen);
    for (const edit of [
      () => writes.editInformation(s, "n", fields, null),
      () =>
        writes.editChange(
          s,
          "c",
          {
            lesson: 2,
            subject: "Kémia",
            from: "",
            to: "",
            room: "",
            note: "",
          },
          null,
        ),
    ]) {
      const failure = await edit().then(
        () => null,
        (error: unknown) => error,
      );
      expect(failure).toBeInstanceOf(writes.EditConflictError);
      expect(
        (failure as InstanceType<typeof writes.EditConflictError>).reason,
      ).toBe("deleted");
    }
    expect(committed.batches).toEqual([]);
  });

  it("stores an alert for its seconds, or until ended with the expiry that older screens keep for good", async () => {
    const fields = {
      content: "Tűzriadó! 🔥",
      backgroundColor: "#b00020",
      color: "#ffffff",
      icon: "flame",
    };
    const before = Date.now();
    const [timed] = await batchOf(() => writes.sendAlert(s, fields, 900));
    expect(timed!.data).toEqual({
      ...fields,
      expireOn: expect.any(Timestamp),
      ...STAMP,
    });
    const expireOn = (
      timed!.data!["expireOn"] as InstanceType<typeof Timestamp>
    ).toMillis();
    expect(expireOn - before).toBeGreaterThanOrEqual(900_000);
    expect(expireOn - before).toBeLessThan(905_000);

    const [untilEnded] = await batchOf(() =>
      writes.sendAlert(s, fields, writes.UNTIL_ENDED),
    );
    expect(untilEnded!.data).toEqual({
      ...fields,
      expireOn: writes.UNTIL_ENDED_EXPIRY,
      untilEnded: true,
      ...STAMP,
    });
    // The day firestore.rules names: 9999-12-31 at midnight UTC.
    expect(writes.UNTIL_ENDED_EXPIRY.toDate().toISOString()).toBe(
      "9999-12-31T00:00:00.000Z",
    );
  });

  it("names a key without a label as null, as the token does", async () => {
    const [, audit] = await batchOf(() => writes.endLive(session(null)));
    expect(audit!.data!["label"]).toBeNull();
  });
});

describe("the access keys", () => {
  it("are saved with the labels of listed keys only, and the log counts them without naming one", async () => {
    const [content, audit] = await batchOf(() =>
      writes.saveAccessKeyDocument(session(), {
        tokens: ["tanari-kulcs", "portas-kulcs"],
        adminTokens: ["admin-kulcs"],
        labels: {
          "tanari-kulcs": "Titkárság",
          "admin-kulcs": "Igazgatóság",
          "torolt-kulcs": "Régi",
        },
      }),
    );
    expect(content).toEqual({
      op: "set",
      path: "store/auth",
      data: {
        tokens: ["tanari-kulcs", "portas-kulcs"],
        adminTokens: ["admin-kulcs"],
        labels: { "tanari-kulcs": "Titkárság", "admin-kulcs": "Igazgatóság" },
      },
    });
    expect(audit!.data).toMatchObject({
      action: "update",
      path: "store/auth",
      summary: "Hozzáférési kulcsok mentve: 2 kulcs, 2 címke",
    });
    expect(JSON.stringify(audit)).not.toMatch(/kulcs"|portas|tanari|admin-/);
  });

  it("leave labels out without any", async () => {
    const [content] = await batchOf(() =>
      writes.saveAccessKeyDocument(session(), {
        tokens: [],
        adminTokens: ["admin-kulcs"],
        labels: {},
      }),
    );
    expect(content!.data).toEqual({ tokens: [], adminTokens: ["admin-kulcs"] });
  });
});

describe("a summary", () => {
  it.each([
    ["plain", "Információ: Fogadóóra", "Információ: Fogadóóra"],
    [
      "HTML stays text",
      "<img src=x onerror=alert(1)>",
      "<img src=x onerror=alert(1)>",
    ],
    ["line breaks and tabs", "a\n\tb\r\nc\u2028d", "a b c d"],
    ["control characters", "a\u0000\u0007b\u009fc", "a b c"],
    ["text that reorders the line", "a\u202Eb\u2066c\u200Bd", "a b c d"],
    ["surrounding space", "  a  ", "a"],
  ])("%s", (_name, text, summary) => {
    expect(writes.auditSummary(text)).toBe(summary);
  });

  it("stops at 200 characters with an ellipsis, never inside a character", () => {
    expect(writes.auditSummary("x".repeat(200))).toBe("x".repeat(200));
    const long = writes.auditSummary("é".repeat(2000));
    expect(long).toBe(`${"é".repeat(199)}…`);
    const emoji = writes.auditSummary("a" + "😀".repeat(150));
    expect(emoji.length).toBeLessThanOrEqual(200);
    expect(emoji.endsWith("…")).toBe(true);
    expect(emoji).not.toMatch(/[\ud800-\udbff]…$/);
    // Well formed: it survives a round trip through UTF-8 unchanged.
    expect(new TextDecoder().decode(new TextEncoder().encode(emoji))).toBe(
      emoji,
    );
  });
});
