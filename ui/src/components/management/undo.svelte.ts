// The "Visszavonás" offer after a deletion: shown for UNDO_MS, one at a time
// (a newer deletion replaces the offer of the older one).

export const UNDO_MS = 8_000;

export interface UndoOffer {
  /** What was done, e.g. "Változás törölve." */
  text: string;
  undo: () => void;
}

export class UndoOffers {
  #current: UndoOffer | null = $state(null);
  #timer: ReturnType<typeof setTimeout> | undefined;

  get current(): UndoOffer | null {
    return this.#current;
  }

  offer(text: string, undo: () => void): void {
    this.dismiss();
    this.#current = { text, undo };
    this.#timer = setTimeout(() => this.dismiss(), UNDO_MS);
  }

  /** Runs the offered undo once and ends the offer. */
  take(): void {
    const offer = this.#current;
    this.dismiss();
    offer?.undo();
  }

  dismiss(): void {
    clearTimeout(this.#timer);
    this.#current = null;
  }
}
