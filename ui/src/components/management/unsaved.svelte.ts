// Text typed into the panel and not saved: leaving the panel (F2) or closing
// a dialog with Esc asks first, with a confirm inside the panel. The idle
// timeout does not ask: an unattended screen must go back to the display.
import { SvelteSet } from "svelte/reactivity";

export interface LeaveQuestion {
  text: string;
  proceed: () => void;
}

class UnsavedWork {
  readonly #holders = new SvelteSet<symbol>();
  #question: LeaveQuestion | null = $state(null);

  /** Whether some open dialog holds typed text. */
  get any(): boolean {
    return this.#holders.size > 0;
  }
  get question(): LeaveQuestion | null {
    return this.#question;
  }

  hold(holder: symbol): void {
    this.#holders.add(holder);
  }
  release(holder: symbol): void {
    this.#holders.delete(holder);
  }

  /** Asks `text`; `proceed` runs only when staff confirm. */
  ask(text: string, proceed: () => void): void {
    this.#question = { text, proceed };
  }
  answer(confirmed: boolean): void {
    const question = this.#question;
    this.#question = null;
    if (confirmed) question?.proceed();
  }
  /** The panel is gone (idle timeout): nothing is held or asked any more. */
  clear(): void {
    this.#holders.clear();
    this.#question = null;
  }
}

export const unsavedWork = new UnsavedWork();

export const LEAVE_PANEL_TEXT =
  "A megnyitott ablakban el nem mentett szöveg van. Biztosan kilép a vezérlőpultból? A beírt szöveg elvész.";
export const CLOSE_DIALOG_TEXT =
  "Az ablakban el nem mentett szöveg van. Biztosan bezárja? A beírt szöveg elvész.";
