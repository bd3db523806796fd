// The CSV export as a spreadsheet reads it: each change document goes
// through the store's item building and the export, and a strict RFC 4180
// reader (";" separators) gives back the cells.
import { Timestamp } from "firebase/firestore";
import { describe, expect, it, vi } from "vitest";
import { changesCsv } from "../../src/lib/csvexport";
import type { DisplayItem } from "../../src/lib/types";
import { buildChangeItem } from "../../src/stores/changes.svelte";

vi.mock("../../src/utils/crashreport", () => ({ reportError: vi.fn() }));

const BOM = "\uFEFF";
const HEADER =
  "Óra száma;Tantárgy;Helyettesített tanár;Helyettesítő tanár;Teremszám;Leírás";

function item(fields: Record<string, unknown>): DisplayItem {
  const result = buildChangeItem("doc", {
    lesson: 3,
    subject: "Matematika",
    from: "",
    to: "",
    room: "",
    description: "",
    timestamp: Timestamp.fromMillis(Date.UTC(2026, 11, 14, 6, 30)),
    ...fields,
  });
  if (!("item" in result)) throw new Error("not a complete change");
  return result.item;
}

/** RFC 4180 with ";" and LF: refuses a stray quote or an unclosed field. */
function readCsv(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let at = 0;
  for (;;) {
    let field = "";
    if (text[at] === '"') {
      at++;
      for (;;) {
        const quote = text.indexOf('"', at);
        if (quote < 0) throw new Error("a quoted field is not closed");
        field += text.slice(at, quote);
        at = quote + 1;
        if (text[at] !== '"') break;
        field += '"';
        at++;
      }
    } else {
      const rest = text.slice(at).search(/[;\n]/);
      const end = rest < 0 ? text.length : at + rest;
      field = text.slice(at, end);
      if (/["\r]/.test(field))
        throw new Error(`unquoted field with a quote or CR: ${field}`);
      at = end;
    }
    record.push(field);
    if (at >= text.length) {
      records.push(record);
      return records;
    }
    if (text[at] === "\n") {
      records.push(record);
      record = [];
    } else if (text[at] !== ";") {
      throw new Error(`text after a closing quote at ${at}`);
    }
    at++;
  }
}

// 2,000 characters with separators, quotes, line breaks and emoji in them.
const LONG_NOTE = (() => {
  const lines = Array.from(
    { length: 60 },
    (_, i) => `${i + 1}. sor; "idézet" 🔥`,
  ).join("<br>");
  return lines + "é".repeat(2000 - lines.length);
})();

describe("the CSV export, read back as a spreadsheet reads it", () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    [
      "a separator in a note and in a name",
      { from: "Kiss; Nagy", description: "Tornaterem; utána az udvar" },
      ["3", "Matematika", "Kiss; Nagy", "", "", "Tornaterem; utána az udvar"],
    ],
    [
      "quotes",
      { room: 'A "B" épület', description: '"Idézet"' },
      ["3", "Matematika", "", "", 'A "B" épület', '"Idézet"'],
    ],
    [
      "line breaks as stored, and CR and LF typed by another writer",
      { description: "első<br>második", room: "a\r\nb", to: "c\rd" },
      ["3", "Matematika", "", "c\rd", "a\r\nb", "első\nmásodik"],
    ],
    [
      "every way of writing a line break",
      { description: 'a<BR>b<br/>c<br />d</br>e<Br clear="all">f<br\n/>g' },
      ["3", "Matematika", "", "", "", "a\nb\nc\nd\ne\nf\ng"],
    ],
    [
      "other markup stays the text that was typed, in the note and elsewhere",
      {
        from: "Kiss<br>Anna",
        description: "<b>fontos</b> <brick> <br <img src=x onerror=alert(1)>",
      },
      [
        "3",
        "Matematika",
        "Kiss<br>Anna",
        "",
        "",
        "<b>fontos</b> <brick> <br <img src=x onerror=alert(1)>",
      ],
    ],
    [
      "formulas in a note, a name and a room",
      {
        subject: "=1+1",
        from: "+36 30 123 4567",
        to: "@SUM(A1)",
        room: "-2+3",
        description: '=HYPERLINK("http://example.invalid";"kattints")',
      },
      [
        "3",
        "'=1+1",
        "'+36 30 123 4567",
        "'@SUM(A1)",
        "'-2+3",
        `'=HYPERLINK("http://example.invalid";"kattints")`,
      ],
    ],
    [
      "formulas after blanks, tab or CR first, and full-width signs",
      {
        subject: "  =1+1",
        from: "\t=1+1",
        to: "\rszöveg",
        room: "\u3000＝1+1",
        description: "<br>=1+1",
      },
      ["3", "'  =1+1", "'\t=1+1", "'\rszöveg", "'\u3000＝1+1", "'\n=1+1"],
    ],
    [
      "ordinary values with the signs inside, and a plain negative room",
      {
        lesson: 0,
        from: "Kiss-Nagy Anna",
        to: "elmarad",
        room: "-1",
        description: "Kérdés: anna@iskola.hu, 2+2=4",
      },
      [
        "0",
        "Matematika",
        "Kiss-Nagy Anna",
        "elmarad",
        "-1",
        "Kérdés: anna@iskola.hu, 2+2=4",
      ],
    ],
    [
      "a room swap: the teacher and both rooms",
      {
        from: "Tóth Eszter",
        to: "Labor 2",
        room: "301",
        description: "Teremcsere a 2. emeleten",
      },
      [
        "3",
        "Matematika",
        "Tóth Eszter",
        "",
        "301 -> Labor 2",
        "Teremcsere a 2. emeleten",
      ],
    ],
    [
      "a room swap whose rooms need quoting and neutralising",
      {
        from: "Tóth Eszter",
        to: 'Labor "2"; hátul',
        room: "=A1",
        description: "teremcsere",
      },
      [
        "3",
        "Matematika",
        "Tóth Eszter",
        "",
        `'=A1 -> Labor "2"; hátul`,
        "teremcsere",
      ],
    ],
    [
      "a room-swap note without the new room is an ordinary change",
      { from: "Tóth Eszter", room: "301", description: "Teremcsere" },
      ["3", "Matematika", "Tóth Eszter", "", "301", "Teremcsere"],
    ],
    [
      "emoji",
      {
        subject: "Kémia 🧪",
        from: "👩‍🏫 Kiss Anna",
        room: "🇭🇺 terem",
        description: "🔥 Tűzriadó-gyakorlat 🚒<br>✅",
      },
      [
        "3",
        "Kémia 🧪",
        "👩‍🏫 Kiss Anna",
        "",
        "🇭🇺 terem",
        "🔥 Tűzriadó-gyakorlat 🚒\n✅",
      ],
    ],
    [
      "a 2,000-character note",
      { description: LONG_NOTE },
      ["3", "Matematika", "", "", "", LONG_NOTE.replaceAll("<br>", "\n")],
    ],
  ])("%s", (_name, fields, cells) => {
    const csv = changesCsv([item(fields), item({ lesson: 4 })]);
    expect(csv.startsWith(BOM + HEADER + "\n")).toBe(true);
    expect(readCsv(csv.slice(BOM.length))).toEqual([
      HEADER.split(";"),
      cells,
      ["4", "Matematika", "", "", "", ""],
    ]);
  });

  it("doubles quotes inside a quoted field", () => {
    expect(changesCsv([item({ room: 'A "B"', description: "x;y" })])).toBe(
      `${BOM}${HEADER}\n3;Matematika;;;"A ""B""";"x;y"`,
    );
  });

  it("writes an ordinary row exactly as before: no quotes, no marks", () => {
    expect(
      changesCsv([
        item({
          lesson: 0,
          subject: "Testnevelés",
          from: "Molnár Zoltán",
          to: "Kiss Bence",
          room: "Tornaterem",
          description: "Hozzanak tornacipőt, 10 perccel korábban!",
        }),
        item({ lesson: 12, subject: "Fizika 🔬", to: "ELMARAD", room: "214" }),
      ]),
    ).toBe(
      `${BOM}${HEADER}\n` +
        "0;Testnevelés;Molnár Zoltán;Kiss Bence;Tornaterem;Hozzanak tornacipőt, 10 perccel korábban!\n" +
        "12;Fizika 🔬;;ELMARAD;214;",
    );
  });
});
