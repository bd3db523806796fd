// A short note at the bottom of the page (F1's developer contact). It never
// blocks the page, as a browser dialog would, and closes by itself.

/** How long a note stays without a key press. */
export const PAGE_NOTE_MS = 10_000;

export const pageNote = $state({ text: "" });

let timer: ReturnType<typeof setTimeout> | undefined;

export function showPageNote(text: string): void {
  clearTimeout(timer);
  pageNote.text = text;
  timer = setTimeout(closePageNote, PAGE_NOTE_MS);
}

export function closePageNote(): void {
  clearTimeout(timer);
  timer = undefined;
  pageNote.text = "";
}
