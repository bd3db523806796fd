// Dated changes and notices with a time window, on a fake clock: what the
// display's stores show and what their upkeep deletes across midnight, a
// weekend and the edges of a window. The stores are fed snapshots as the
// listeners deliver them; a deletion comes back as the listener's removal.
// Against the emulator and the rules: tests/integration/dated-content.test.ts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type {
  CollectionReference,
  DocumentReference,
  QuerySnapshot,
} from "firebase/firestore";
import defaults from "../../src/utils/remote_config_defaults.json";

vi.mock("../../src/utils/firebase", () => ({
  remoteString: (key: string) => (defaults as Record<string, string>)[key],
}));
vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

/** Paths deleted, in order; each deletion reaches its store as a removal. */
const deleted = vi.hoisted(() => [] as string[]);
const sinks = vi.hoisted(
  () => new Map<string, (snapshot: QuerySnapshot) => void>(),
);
vi.mock(import("firebase/firestore"), async (original) => ({
  ...(await original()),
  doc: ((parent: { path: string }, id: string) => ({
    path: `${parent.path}/${id}`,
    id,
  })) as never,
  deleteDoc: (async (ref: DocumentReference) => {
    deleted.push(ref.path);
    const [collection, id] = ref.path.split("/") as [string, string];
    sinks.get(collection)?.(snapshot([{ type: "removed", id }]));
  }) as never,
}));

const { Timestamp } = await import("firebase/firestore");
const { ChangesStore } = await import("../../src/stores/changes.svelte");
const { InformationsStore } =
  await import("../../src/stores/informations.svelte");
const { statusStore } = await import("../../src/stores/status.svelte");
const calendar = await import("../../src/lib/calendar");

type Change = {
  type: "added" | "modified" | "removed";
  id: string;
  data?: object;
};
function snapshot(changes: Change[], fromCache = false): QuerySnapshot {
  return {
    docChanges: () =>
      changes.map(({ type, id, data }) => ({
        type,
        doc: { id, data: () => data ?? {} },
      })),
    metadata: { fromCache },
  } as unknown as QuerySnapshot;
}
const added = (id: string, data: object): Change => ({
  type: "added",
  id,
  data,
});
const collectionRef = (path: string) =>
  ({ path }) as unknown as CollectionReference;

/** December 2026 in the school's zone: the 17th is a Thursday, the 21st a Monday. */
const dec = (date: number, h = 0, m = 0, s = 0, ms = 0) =>
  new Date(2026, 11, date, h, m, s, ms).getTime();
const at = (millis: number) => Timestamp.fromMillis(millis);

beforeEach(() => {
  deleted.length = 0;
  sinks.clear();
  statusStore.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the calendar of school days", () => {
  it.each([
    ["Monday", "2026-12-14", "2026-12-15"],
    ["Thursday", "2026-12-17", "2026-12-18"],
    ["Friday", "2026-12-18", "2026-12-21"],
    ["Saturday", "2026-12-19", "2026-12-21"],
    ["Sunday", "2026-12-20", "2026-12-21"],
    ["the last Thursday of a year", "2026-12-31", "2027-01-01"],
    ["the last Friday of a year", "2027-12-31", "2028-01-03"],
    ["Friday before the spring clock change", "2026-03-27", "2026-03-30"],
  ])("after a %s comes %s", (_name, day, next) => {
    expect(calendar.nextSchoolDay(day)).toBe(next);
  });

  it.each([
    ["2026-12-21", true],
    ["2028-02-29", true],
    ["0001-01-01", true],
    ["0099-06-01", true],
    ["9999-12-31", true],
    ["2027-02-29", false],
    ["2026-04-31", false],
    ["2026-13-01", false],
    ["0000-01-01", false],
    ["2026-1-5", false],
    [" 2026-12-21", false],
    ["2026-12-21T00:00", false],
    ["", false],
    [20261221, false],
    [null, false],
  ])("%j is a day: %s", (value, expected) => {
    expect(calendar.isDay(value)).toBe(expected);
  });

  it.each([
    ["2026-12-21T08:00", dec(21, 8)],
    ["9999-12-31T23:59", Date.UTC(9999, 11, 31, 22, 59)],
    ["2026-02-30T08:00", null],
    ["2026-12-21T24:00", null],
    ["2026-12-21", null],
    ["", null],
  ])("the datetime-local text %j is %s", (text, millis) => {
    expect(calendar.parseDateTimeField(text)).toBe(millis);
    if (millis !== null) expect(calendar.dateTimeFieldValue(millis)).toBe(text);
  });

  it("names days in the local calendar, at both ends of a day", () => {
    expect(
      [dec(21, 0, 0, 0, 0), dec(21, 23, 59, 59, 999), dec(22)].map(
        calendar.localDay,
      ),
    ).toEqual(["2026-12-21", "2026-12-21", "2026-12-22"]);
    expect(calendar.longDay("2026-12-21")).toBe("2026. december 21., hétfő");
    expect(calendar.shortDay("2026-12-21")).toBe("2026. 12. 21.");
  });
});

describe("changes across midnight and a weekend", () => {
  it("shows only each day's changes and the morning scan deletes only earlier days'", async () => {
    vi.useFakeTimers({ now: dec(17, 23, 59, 57) });
    const changes = new ChangesStore();
    changes.attach(collectionRef("changes"));
    sinks.set("changes", changes.snapshotHandler);
    // As the display ticks: once a second, handing over the morning scan.
    setInterval(
      () => statusStore.tick(Date.now(), changes.scanAndRemoveExpired),
      1000,
    );
    const change = (lesson: number, fields: object) => ({
      lesson,
      subject: `Óra ${lesson}`,
      from: "",
      to: "",
      room: "",
      description: "",
      ...fields,
    });
    changes.snapshotHandler(
      snapshot([
        // Entered on Thursday, undated: Thursday's.
        added("thu", change(2, { timestamp: at(dec(17, 7)) })),
        // Entered on Thursday for Friday, Saturday (a working Saturday) and Monday.
        added(
          "fri",
          change(3, { timestamp: at(dec(17, 15)), day: "2026-12-18" }),
        ),
        added(
          "sat",
          change(1, { timestamp: at(dec(17, 15)), day: "2026-12-19" }),
        ),
        added(
          "mon",
          change(4, { timestamp: at(dec(17, 16)), day: "2026-12-21" }),
        ),
        // Neither a day nor a timestamp: shown today, gone at the next scan.
        added("none", change(5, {})),
      ]),
    );
    const shown = () =>
      changes.sortedChanges.map((item) => item.attributes["docid"]);

    // [moment, what happens then, shown after it, deleted by then]
    const steps: [string, () => Promise<unknown> | void, string[], string[]][] =
      [
        [
          "Thursday 23:59:58",
          () => vi.advanceTimersByTimeAsync(1000),
          ["thu", "none"],
          [],
        ],
        // The first tick after midnight is before school: the scan runs.
        [
          "Friday 00:00:01",
          () => vi.advanceTimersByTimeAsync(3000),
          ["fri"],
          ["changes/thu", "changes/none"],
        ],
        [
          "Friday 7:30, a change entered for the day",
          async () => {
            vi.setSystemTime(dec(18, 7, 30));
            changes.snapshotHandler(
              snapshot([
                added("fri2", change(1, { timestamp: at(dec(18, 7, 30)) })),
              ]),
            );
            await vi.advanceTimersByTimeAsync(1000);
          },
          ["fri2", "fri"],
          ["changes/thu", "changes/none"],
        ],
        // No school, no scan: Friday's stay stored, but are not shown.
        [
          "Saturday 00:00:01",
          async () => {
            vi.setSystemTime(dec(18, 23, 59, 59));
            await vi.advanceTimersByTimeAsync(2000);
          },
          ["sat"],
          ["changes/thu", "changes/none"],
        ],
        [
          "Sunday 12:00",
          async () => {
            vi.setSystemTime(dec(20, 12));
            await vi.advanceTimersByTimeAsync(1000);
          },
          [],
          ["changes/thu", "changes/none"],
        ],
        // Monday's first tick: Friday's and Saturday's go, Monday's shows.
        [
          "Monday 00:00:01",
          async () => {
            vi.setSystemTime(dec(20, 23, 59, 59));
            await vi.advanceTimersByTimeAsync(2000);
          },
          ["mon"],
          [
            "changes/thu",
            "changes/none",
            "changes/fri",
            "changes/sat",
            "changes/fri2",
          ],
        ],
      ];
    for (const [moment, happen, expectShown, expectDeleted] of steps) {
      await happen();
      expect(shown(), moment).toEqual(expectShown);
      expect([...deleted].sort(), moment).toEqual([...expectDeleted].sort());
    }
    // Before school every lesson of the day counts; only Monday's is stored.
    expect(changes.realCount).toBe(1);
    expect([...changes.changes.keys()]).toEqual(["mon"]);
  });

  it("lists any day's changes for the panel, those of no day with today's", () => {
    const changes = new ChangesStore();
    changes.snapshotHandler(
      snapshot([
        added("a", { lesson: 2, subject: "A", timestamp: at(dec(18, 7)) }),
        added("b", {
          lesson: 1,
          subject: "B",
          day: "2026-12-21",
          timestamp: at(dec(18, 9)),
        }),
        added("c", { lesson: 0, subject: "C" }),
      ]),
    );
    const ids = (day: string) =>
      changes.changesOn(day, "2026-12-18").map((i) => i.attributes["docid"]);
    expect([ids("2026-12-18"), ids("2026-12-21"), ids("2026-12-19")]).toEqual([
      ["c", "a"],
      ["b"],
      [],
    ]);
  });
});

describe("notices with a time window", () => {
  const notice = (title: string, window: object) => ({
    title,
    description: "",
    priority: 1,
    timestamp: at(dec(21, 7)),
    ...window,
  });
  const WINDOWS = {
    // Monday 10:00 to 12:00.
    morning: { showFrom: at(dec(21, 10)), showUntil: at(dec(21, 12)) },
    always: {},
    untilEleven: { showUntil: at(dec(21, 11)) },
    tomorrow: { showFrom: at(dec(22, 8)) },
    // Over before the listener delivers it.
    over: { showUntil: at(dec(21, 9)) },
  };
  const load = (store: InstanceType<typeof InformationsStore>) =>
    store.snapshotHandler(
      snapshot(
        Object.entries(WINDOWS).map(([id, window]) =>
          added(id, notice(id, window)),
        ),
      ),
    );
  const titles = (items: { title: string }[]) => items.map((i) => i.title);

  it("shows each notice from the millisecond its window starts until the one it ends, and the display deletes it then", async () => {
    vi.useFakeTimers({ now: dec(21, 9, 30) });
    const display = new InformationsStore();
    display.attach(collectionRef("informations"));
    sinks.set("informations", display.snapshotHandler);
    // The panel's copy judges the same windows and deletes nothing.
    const panel = new InformationsStore({ upkeep: false });
    load(display);
    load(panel);
    await vi.advanceTimersByTimeAsync(0);

    // [moment, shown, upcoming, ended (panel), deleted by then]
    const steps: [number, string[], string[], string[], string[]][] = [
      [
        dec(21, 9, 30),
        ["always", "untilEleven"],
        ["morning", "tomorrow"],
        ["over"],
        ["over"],
      ],
      [
        dec(21, 10) - 1,
        ["always", "untilEleven"],
        ["morning", "tomorrow"],
        ["over"],
        ["over"],
      ],
      [
        dec(21, 10),
        ["always", "untilEleven", "morning"],
        ["tomorrow"],
        ["over"],
        ["over"],
      ],
      [
        dec(21, 11) - 1,
        ["always", "untilEleven", "morning"],
        ["tomorrow"],
        ["over"],
        ["over"],
      ],
      [
        dec(21, 11),
        ["always", "morning"],
        ["tomorrow"],
        ["over", "untilEleven"],
        ["over", "untilEleven"],
      ],
      [
        dec(21, 12),
        ["always"],
        ["tomorrow"],
        ["over", "untilEleven", "morning"],
        ["over", "untilEleven", "morning"],
      ],
      [
        dec(22, 8),
        ["always", "tomorrow"],
        [],
        ["over", "untilEleven", "morning"],
        ["over", "untilEleven", "morning"],
      ],
    ];
    for (const [moment, shown, upcoming, ended, gone] of steps) {
      await vi.advanceTimersByTimeAsync(moment - Date.now());
      const when = new Date(moment).toISOString();
      // Equal priority: newest first, then arrival order.
      expect(titles(display.sortedInformations).sort(), when).toEqual(
        [...shown].sort(),
      );
      expect(display.informations.size, when).toBe(shown.length);
      expect(titles(panel.sortedInformations).sort(), when).toEqual(
        [...shown].sort(),
      );
      expect(titles(panel.upcomingInformations), when).toEqual(upcoming);
      expect(titles(panel.endedInformations).sort(), when).toEqual(
        [...ended].sort(),
      );
      expect(deleted, when).toEqual(gone.map((id) => `informations/${id}`));
    }
    // Nothing is ahead any more: no timer waits.
    expect(display.edgeTimerPending).toBe(false);
    expect(panel.edgeTimerPending).toBe(false);
    expect([...display.allInformations.keys()]).toEqual(["always", "tomorrow"]);
  });

  it("deletes an ended notice only once the server has listed the collection", async () => {
    vi.useFakeTimers({ now: dec(21, 9, 30) });
    const display = new InformationsStore();
    display.attach(collectionRef("informations"));
    display.snapshotHandler(
      snapshot([added("over", notice("over", WINDOWS.over))], true),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect([display.informations.size, deleted]).toEqual([0, []]);
    display.snapshotHandler(snapshot([]));
    await vi.advanceTimersByTimeAsync(0);
    expect(deleted).toEqual(["informations/over"]);
  });

  it("waits again for an edge moved by an edit, and stops waiting when reset", async () => {
    vi.useFakeTimers({ now: dec(21, 9, 30) });
    const display = new InformationsStore();
    display.attach(collectionRef("informations"));
    display.snapshotHandler(
      snapshot([added("n", notice("n", WINDOWS.untilEleven))]),
    );
    display.snapshotHandler(
      snapshot([
        {
          type: "modified",
          id: "n",
          data: notice("n", { showUntil: at(dec(21, 13)) }),
        },
      ]),
    );
    await vi.advanceTimersByTimeAsync(dec(21, 12, 59) - Date.now());
    expect([display.informations.size, deleted]).toEqual([1, []]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect([display.informations.size, deleted]).toEqual([
      0,
      ["informations/n"],
    ]);

    display.snapshotHandler(
      snapshot([added("m", notice("m", WINDOWS.tomorrow))]),
    );
    expect(display.edgeTimerPending).toBe(true);
    display.reset();
    expect(display.edgeTimerPending).toBe(false);
  });
});
