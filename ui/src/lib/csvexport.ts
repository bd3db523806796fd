// The day's changes as a CSV file for a spreadsheet: ";" separators, no
// quoting, LF between lines and none after the last, a byte-order mark.
import dayjs from "dayjs";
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

export const CSV_TYPE = "text/csv;charset=utf-8;";

export function changesCsv(items: DisplayItem[]): string {
  const lines = [
    COLUMNS.map(([header]) => header).join(";"),
    ...items.map((item) =>
      COLUMNS.map(([, attribute]) =>
        String(item.attributes[attribute] ?? ""),
      ).join(";"),
    ),
  ];
  return "\uFEFF" + lines.join("\n");
}

export function csvFileName(now: Date = new Date()): string {
  return `maivaltozasok_export_${dayjs(now).format("YYYY-MM-DDTHH-mm-ss")}.csv`;
}

/** Offers the changes as a download. */
export function downloadChangesCsv(items: DisplayItem[]): void {
  const url = URL.createObjectURL(
    new Blob([changesCsv(items)], { type: CSV_TYPE }),
  );
  const link = document.createElement("a");
  link.href = url;
  link.download = csvFileName();
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/**
 * Exports the changes: inside the host into the download folder, where the
 * host says (resolves to the saved file's path; rejects with its reason);
 * in a plain browser as an ordinary download (resolves to null).
 */
export async function exportChangesCsv(
  items: DisplayItem[],
): Promise<string | null> {
  if (!host.present()) {
    downloadChangesCsv(items);
    return null;
  }
  return saveExport(csvFileName(), changesCsv(items));
}
