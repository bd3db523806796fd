// One day's changes as a CSV file for a spreadsheet: ";" separators, LF
// between lines and none after the last, a byte-order mark. A field is quoted
// (RFC 4180, a quote doubled) only when it holds a separator, a quote or a
// line break, so an ordinary row is written exactly as it reads.
import dayjs from "dayjs";
import { isDay, localDay } from "./calendar";
import type { DisplayItem } from "./types";
import { host, saveExport } from "../utils/host";

const COLUMNS: [header: string, attribute: string][] = [
  ["Óra száma", "lesson"],
  ["Tantárgy", "subject"],
  ["Helyettesített tanár", "from"],
  ["Helyettesítő tanár", "to"],
  ["Teremszám", "room"],
  ["Leírás", "description"],
];

const SEPARATOR = ";";

export const CSV_TYPE = "text/csv;charset=utf-8;";

/**
 * The note as staff typed it: it is stored with "<br>" for each line break,
 * and that is the only markup turned back; any other tag stays text, as it
 * was typed. Plain string work: the note is never parsed as HTML here.
 */
function noteText(stored: string): string {
  return stored.replace(/<\/?br(?:\s[^<>]*)?\/?>/gi, "\n");
}

// A spreadsheet takes a cell that starts with one of these (after blanks) as
// a formula; full-width forms count in East Asian locales. A tab or CR first
// starts one in some programs too.
const FORMULA_START = /^(?:[\t\r]|\s*[=+\-@\uFF1D\uFF0B\uFF0D\uFF20])/u;
// A plain signed number ("-1", a basement room) computes nothing.
const PLAIN_NUMBER = /^[+-]?\d+(?:[.,]\d+)?$/;

/** A leading apostrophe makes a would-be formula text, the usual way. */
function neutraliseFormula(value: string): string {
  return FORMULA_START.test(value) && !PLAIN_NUMBER.test(value)
    ? `'${value}`
    : value;
}

/** One field: quoted only where it needs to be. */
export function csvField(value: string): string {
  const text = neutraliseFormula(value);
  const needsQuotes = text.includes(SEPARATOR) || /["\r\n]/.test(text);
  return needsQuotes ? `"${text.replace(/"/g, '""')}"` : text;
}

/** The text of one change in one column, before quoting. */
function cellText(item: DisplayItem, attribute: string): string {
  const value = (name: string) => String(item.attributes[name] ?? "");
  if (attribute === "description") return noteText(value(attribute));
  // A room swap keeps the new room apart from the old one; the column shows
  // the move as the display does.
  if (attribute === "room" && value("newroom") !== "")
    return `${value("room")} -> ${value("newroom")}`;
  return value(attribute);
}

export function changesCsv(items: DisplayItem[]): string {
  const lines = [
    COLUMNS.map(([header]) => csvField(header)).join(SEPARATOR),
    ...items.map((item) =>
      COLUMNS.map(([, attribute]) => csvField(cellText(item, attribute))).join(
        SEPARATOR,
      ),
    ),
  ];
  return "\uFEFF" + lines.join("\n");
}

/**
 * The file of `day`'s changes ("YYYY-MM-DD"), exported at `now`: today's keeps
 * its name of old, another day's names that day.
 */
export function csvFileName(day: string, now: Date = new Date()): string {
  // The day becomes part of a file name: nothing but a date gets there.
  if (!isDay(day)) throw new Error(`not a day: ${JSON.stringify(day)}`);
  const time = dayjs(now).format("YYYY-MM-DDTHH-mm-ss");
  return day === localDay(now.getTime())
    ? `maivaltozasok_export_${time}.csv`
    : `valtozasok_${day}_export_${time}.csv`;
}

/** Offers `day`'s changes as a download. */
export function downloadChangesCsv(items: DisplayItem[], day: string): void {
  const url = URL.createObjectURL(
    new Blob([changesCsv(items)], { type: CSV_TYPE }),
  );
  const link = document.createElement("a");
  link.href = url;
  link.download = csvFileName(day);
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/**
 * Exports `day`'s changes: inside the host into the download folder, where the
 * host says (resolves to the saved file's path; rejects with its reason);
 * in a plain browser as an ordinary download (resolves to null).
 */
export async function exportChangesCsv(
  items: DisplayItem[],
  day: string,
): Promise<string | null> {
  if (!host.present()) {
    downloadChangesCsv(items, day);
    return null;
  }
  return saveExport(csvFileName(day), changesCsv(items));
}
