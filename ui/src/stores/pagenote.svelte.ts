// A short note at the bottom of the page (F1's developer contact). It never
// blocks the page, as a browser dialog would, and closes by itself.

/** How long a note stays without a key press. */
export const PAGE_NOTE_MS = 10_000;

class PageNote {
  #text = $state("");
  #timer: ReturnType<typeof setTimeout> | undefined;

  /** The note shown; "" when none is. */
  get text(): string {
    return this.#text;
  }

  /** Shows `text` for the full time from now. */
  show(text: string): void {
    clearTimeout(this.#timer);
    this.#text = text;
    this.#timer = setTimeout(() => this.close(), PAGE_NOTE_MS);
  }

  close(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#text = "";
  }
}

export const pageNote = new PageNote();
