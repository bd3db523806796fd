import { Timestamp } from "firebase/firestore";
import { describe, expect, it, vi } from "vitest";
import {
  buildChangeItem,
  isRelevant,
  sortChanges,
} from "../../src/stores/changes.svelte";
import type { DisplayItem } from "../../src/lib/types";
import {
  buildInformationItem,
  sortInformations,
} from "../../src/stores/informations.svelte";

vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const at = Timestamp.fromMillis(Date.UTC(2026, 11, 14, 6, 30));
const change = (fields: Record<string, unknown>) => ({
  lesson: 3,
  subject: "Matematika",
  from: "",
  to: "",
  room: "",
  description: "",
  timestamp: at,
  ...fields,
});

describe("a change as a display item", () => {
  it.each([
    [
      "a substitution",
      { from: "Kovács Anna", to: "Szabó Péter", room: "204" },
      {
        title: "3. óra - Matematika (Kovács Anna)",
        content: "<b>Helyettesíti</b> Szabó Péter (Terem: 204)",
        priority: 1,
      },
    ],
    [
      "a cancelled lesson in capitals, with its room",
      { from: "Nagy László", to: "ELMARAD", room: "112" },
      {
        title: "3. óra - Matematika (Nagy László)",
        content: "<b>Az óra elmarad</b> (Terem: 112)",
        priority: 2,
      },
    ],
    [
      "a room swap hides its note",
      {
        from: "Tóth Eszter",
        to: "Labor 2",
        room: "301",
        description: "Teremcsere a 2. emeleten",
      },
      {
        title: "3. óra - Matematika (Tóth Eszter)",
        content: "<b>Teremcsere:</b> 301 -> Labor 2",
        priority: 2,
      },
    ],
    [
      "teacher and room are text, not markup",
      { from: "Kiss", to: "<i>B</i> & Társa", room: "a<b" },
      {
        title: "3. óra - Matematika (Kiss)",
        content:
          "<b>Helyettesíti</b> &lt;i&gt;B&lt;/i&gt; &amp; Társa (Terem: a&lt;b)",
        priority: 1,
      },
    ],
    [
      "a room-swap note without a room is an ordinary change with its note",
      { from: "Tóth Eszter", to: "Labor 2", description: "teremcsere" },
      {
        title: "3. óra - Matematika (Tóth Eszter)",
        content: "<b>Helyettesíti</b> Labor 2<br><b>teremcsere</b>",
        priority: 1,
      },
    ],
    [
      "only a note: bold, with no line break before it",
      { description: "Tornaterembe<br>menjetek" },
      {
        title: "3. óra - Matematika",
        content: "<b>Tornaterembe<br>menjetek</b>",
        priority: 1,
      },
    ],
    [
      "a room alone",
      { room: "105" },
      { title: "3. óra - Matematika", content: "Terem: 105", priority: 1 },
    ],
    [
      "nothing but lesson and subject: a title only",
      {},
      { title: "3. óra - Matematika", content: undefined, priority: 1 },
    ],
    [
      "a lesson given as text",
      { lesson: "7" },
      { title: "7. óra - Matematika", content: undefined, priority: 1 },
    ],
  ])("%s", (_name, fields, expected) => {
    const result = buildChangeItem("doc1", change(fields));
    expect("item" in result).toBe(true);
    if (!("item" in result)) return;
    expect(result.item.title).toBe(expected.title);
    expect(result.item.content).toBe(expected.content);
    expect(result.item.priority).toBe(expected.priority);
    expect(result.item.attributes["docid"]).toBe("doc1");
    expect(result.item.attributes["timestamp"]).toBe(at.toMillis());
  });

  it("keeps the attributes the management list needs, and only the given ones", () => {
    const full = buildChangeItem(
      "a",
      change({ from: "A", to: "B", room: "1", description: "jegyzet" }),
    );
    expect("item" in full && full.item.attributes).toEqual({
      docid: "a",
      timestamp: at.toMillis(),
      lesson: 3,
      subject: "Matematika",
      from: "A",
      to: "B",
      room: "1",
      description: "jegyzet",
    });
    const swap = buildChangeItem(
      "b",
      change({ from: "A", to: "B", room: "1", description: "Teremcsere" }),
    );
    // A room swap has no substitute: its new room is not a `to`.
    expect("item" in swap && swap.item.attributes).toEqual({
      docid: "b",
      timestamp: at.toMillis(),
      lesson: 3,
      subject: "Matematika",
      description: "Teremcsere",
      from: "A",
      room: "1",
      newroom: "B",
    });
  });

  it.each([
    ["no lesson", { lesson: undefined }],
    ["an empty lesson", { lesson: "" }],
    ["a null lesson", { lesson: null }],
    ["no subject", { subject: undefined }],
    ["an empty subject", { subject: "" }],
  ])("%s is incomplete", (_name, fields) => {
    expect(buildChangeItem("x", change(fields))).toEqual({ incomplete: true });
  });

  it.each([
    ["a lesson that is not a number", { lesson: "harmadik" }],
    ["a lesson of the wrong type", { lesson: true }],
    ["a subject of the wrong type", { subject: 42 }],
    ["a note of the wrong type", { description: ["x"] }],
    ["a timestamp that is text", { timestamp: "2026-12-14" }],
    ["a day that does not exist", { day: "2026-02-30" }],
    ["a day written with a time", { day: "2026-12-14T00:00" }],
    ["a day as a timestamp", { day: at }],
  ])("%s is refused with its field", (_name, fields) => {
    const result = buildChangeItem("x", change(fields));
    expect("error" in result && result.error.message).toMatch(/^field "\w+"/);
  });

  it("carries its day only when the document has one", () => {
    const result = buildChangeItem("x", change({ day: "2026-12-15" }));
    expect("item" in result && result.item.attributes["day"]).toBe(
      "2026-12-15",
    );
    const undated = buildChangeItem("x", change({}));
    expect("item" in undated && "day" in undated.item.attributes).toBe(false);
  });

  it("dates a change without a timestamp to no day, so the next scan removes it", () => {
    const result = buildChangeItem("x", change({ timestamp: undefined }));
    expect("item" in result && result.item.attributes["timestamp"]).toBe(0);
  });
});

const item = (docid: string, lesson: number | string): DisplayItem => ({
  title: docid,
  priority: 1,
  attributes: { docid, lesson, timestamp: 0 },
});

describe("the order and relevance of changes", () => {
  it("puts lesson 0 first, orders by lesson and keeps arrival order for equal lessons", () => {
    const sorted = sortChanges([
      item("a", 5),
      item("b", "10"),
      item("c", 2),
      item("d", 0),
      item("e", 5),
      item("f", "2"),
    ]);
    expect(sorted.map((i) => i.title)).toEqual(["d", "c", "f", "a", "e", "b"]);
  });

  it.each([
    [0, [0, 1, 3, 4, 8]],
    [3, [3, 4, 8]],
    [3.5, [4, 8]],
    [99, []],
    [-1, [0, 1, 3, 4, 8]],
  ])(
    "at machinePeriodIndex %s the relevant lessons are %j",
    (index, lessons) => {
      const all = [0, 1, 3, 4, 8].map((l) => item(`l${l}`, l));
      expect(
        all
          .filter((i) => isRelevant(i, index))
          .map((i) => i.attributes["lesson"]),
      ).toEqual(lessons);
    },
  );
});

describe("notices as display items", () => {
  const notice = (id: string, priority: number, millis: number) => {
    const result = buildInformationItem(id, {
      title: id,
      description: "",
      priority,
      timestamp: Timestamp.fromMillis(millis),
    });
    if (!("item" in result)) throw result.error;
    return result.item;
  };

  it("orders by priority, then newest first, and keeps ties in place", () => {
    const sorted = sortInformations([
      notice("basic", 0, 1000),
      notice("urgent", 2, 1000),
      notice("highlighted-old", 1, 1000),
      notice("highlighted-new", 1, 5000),
      notice("tie-a", 0, 1000),
    ]);
    expect(sorted.map((i) => i.title)).toEqual([
      "urgent",
      "highlighted-new",
      "highlighted-old",
      "basic",
      "tie-a",
    ]);
  });

  it("stores the description as typed and reads a missing priority as basic", () => {
    const result = buildInformationItem("n", {
      title: "Cím",
      description: "első sor\nmásodik <b>sor</b>",
    });
    expect("item" in result && result.item).toEqual({
      title: "Cím",
      content: "első sor\nmásodik <b>sor</b>",
      priority: 0,
      hidden: false,
      attributes: { docid: "n", timestamp: 0 },
    });
  });

  it.each([
    ["a priority outside 0 to 2", { priority: 3 }],
    ["a priority as text", { priority: "2" }],
    ["a title of the wrong type", { title: 7 }],
    ["a start as text", { showFrom: "2026-12-21T08:00" }],
    ["an end as a number", { showUntil: 1_800_000_000_000 }],
  ])("refuses %s", (_name, fields) => {
    const result = buildInformationItem("n", { title: "t", ...fields });
    expect("error" in result).toBe(true);
  });

  it("carries a window's edges only when the notice has them", () => {
    const attributes = (fields: object) => {
      const result = buildInformationItem("n", { title: "t", ...fields });
      return "item" in result && result.item.attributes;
    };
    expect(attributes({})).toEqual({ docid: "n", timestamp: 0 });
    expect(
      attributes({
        showFrom: Timestamp.fromMillis(1000),
        showUntil: Timestamp.fromMillis(5000),
      }),
    ).toEqual({ docid: "n", timestamp: 0, showFrom: 1000, showUntil: 5000 });
  });
});
