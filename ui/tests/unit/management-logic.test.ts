import { describe, expect, it } from "vitest";
import {
  cleanLabel,
  NEW_KEY_REFUSAL_TEXT,
  refuseNewKey,
} from "../../src/lib/accesskeys";
import { actionText } from "../../src/lib/auditlog";
import { isPanelOnly } from "../../src/utils/pagemode";
import { changesCsv, csvFileName } from "../../src/lib/csvexport";
import { judgeVersion } from "../../src/lib/versioncheck";
import type { DisplayItem } from "../../src/lib/types";

describe("access keys", () => {
  const keys = { tokens: ["tanar", "portas"], adminTokens: ["igazgato"] };

  it.each([
    ["", "empty"],
    ["   ", "empty"],
    [" uj", "surrounding white space"],
    ["uj\t", "surrounding white space"],
    ["portas", "already listed"],
    ["igazgato", "an admin key"],
    ["uj kulcs", null],
  ])("a new key %j: %s", (key, refusal) => {
    expect(refuseNewKey(keys, key)).toBe(refusal);
  });

  // Staff are told why, in Hungarian; the refusal never names the key.
  it.each([
    ["", "Adja meg az új kulcsot: üres kulcs nem vehető fel."],
    [
      " portas",
      "A kulcs nem kezdődhet és nem végződhet szóközzel (vagy más üres karakterrel).",
    ],
    [
      "igazgato\u00a0",
      "A kulcs nem kezdődhet és nem végződhet szóközzel (vagy más üres karakterrel).",
    ],
    ["portas", "Ez a kulcs már szerepel a listában."],
    [
      "igazgato",
      "Ez a kulcs adminisztrátori kulcs: hozzáférési kulcsként nem vehető fel.",
    ],
  ])("says why %j is refused", (key, text) => {
    const refusal = refuseNewKey(keys, key);
    expect(refusal).not.toBeNull();
    expect(NEW_KEY_REFUSAL_TEXT[refusal!]).toBe(text);
  });

  it.each([
    ["Titkárság", "Titkárság"],
    ["  Porta  ", "Porta"],
    ["", ""],
    ["   ", ""],
    ["Első\nemelet\ttanári", "Első emelet tanári"],
    ["a\u2028b\u0000c", "a b c"],
    ["é".repeat(61), "é".repeat(60)],
    ["😀".repeat(70), "😀".repeat(60)],
  ])("a label %j is stored as %j", (text, label) => {
    expect(cleanLabel(text)).toBe(label);
  });
});

describe("where the page runs", () => {
  it.each([
    ["/panel/", false, false, true],
    ["/panel/index.html", false, false, true],
    ["/panel/", true, false, false],
    ["/panel", false, false, false],
    ["/", false, false, false],
    ["/index.html", false, false, false],
    ["/x/panel/", false, false, false],
    ["/PANEL/", false, false, false],
    // The panel's own build is the panel alone wherever a browser has it.
    ["/", false, true, true],
    ["/elsewhere/index.html", false, true, true],
    ["/", true, true, false],
  ])(
    "%j with the host %s, the panel's build %s, is the panel alone: %s",
    (path, host, panelBuild, alone) => {
      expect(isPanelOnly(path, host, panelBuild)).toBe(alone);
    },
  );
});

describe("the audit log", () => {
  it.each([
    ["create", "Létrehozás"],
    ["update", "Módosítás"],
    ["delete", "Törlés"],
    ["unknown", "unknown"],
  ])("names %s as %s", (action, text) => {
    expect(actionText(action)).toBe(text);
  });
});

describe("the version check", () => {
  it.each([
    [[{ version: "3.0.1", warn: false }], "allowed"],
    [[{ version: "3.0.1", warn: true }], "warn"],
    [[{ version: "3.0.1", warn: "true" }], "allowed"],
    [[{ version: "3.0.0", warn: false }], "unsupported"],
    [
      [
        { version: "3.0.1", warn: true },
        { version: "3.0.1", warn: false },
      ],
      "warn",
    ],
    [[null, { version: "3.0.1" }], "allowed"],
    [undefined, "unsupported"],
  ])("%j gives %s for 3.0.1", (allowed, verdict) => {
    expect(judgeVersion(allowed, "3.0.1")).toBe(verdict);
  });
});

describe("the CSV export", () => {
  const change = (attributes: DisplayItem["attributes"]): DisplayItem => ({
    title: "",
    priority: 1,
    attributes: { docid: "x", timestamp: 0, ...attributes },
  });

  it("is the byte-order mark and the header line alone without changes", () => {
    expect(changesCsv([])).toBe(
      "\uFEFFÓra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás",
    );
  });

  it("writes one line per change, empty where an attribute is missing, quoted where needed", () => {
    const csv = changesCsv([
      change({
        lesson: 0,
        subject: "Testnevelés",
        from: "Molnár Zoltán",
        to: "Kiss Bence",
        room: "Tornaterem",
      }),
      change({ lesson: 3, subject: "Fizika", description: "Teremcsere" }),
      change({
        lesson: 5,
        subject: "Kémia",
        to: "Jakab; Ferenc",
        description: "a<br>b",
      }),
    ]);
    expect(csv).toBe(
      [
        "\uFEFFÓra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás",
        "0;Testnevelés;Molnár Zoltán;Kiss Bence;Tornaterem;",
        "3;Fizika;;;;Teremcsere",
        '5;Kémia;;"Jakab; Ferenc";;"a\nb"',
      ].join("\n"),
    );
    expect(csv.endsWith("\n")).toBe(false);
  });

  it("names the file after the day of its changes and the local time of the export", () => {
    const now = new Date(2026, 11, 14, 9, 5, 7);
    expect(csvFileName("2026-12-15", now)).toBe(
      "valtozasok_2026-12-15_export_2026-12-14T09-05-07.csv",
    );
    expect(csvFileName("2026-12-13", now)).toBe(
      "valtozasok_2026-12-13_export_2026-12-14T09-05-07.csv",
    );
    // Today's keeps the name it always had.
    expect(csvFileName("2026-12-14", now)).toBe(
      "maivaltozasok_export_2026-12-14T09-05-07.csv",
    );
    // The day is part of a file name: nothing else gets there.
    for (const day of ["../x", "2026-12-15/..", "2026-02-30", ""])
      expect(() => csvFileName(day)).toThrow("not a day");
  });
});
