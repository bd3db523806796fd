// Which editing panel the management menu shows. The menu owns one per visit
// and puts it in its context; the hub opens a panel and each panel closes
// itself, without a prop threaded through every level.
import { createContext } from "svelte";

export type PanelName =
  | "informations"
  | "changes"
  | "live"
  | "overlayalert"
  /** The audit log ("Napló"), for administrators. */
  | "audit";

export class ActivePanel {
  #current = $state<PanelName | null>(null);

  /** The panel shown; null for the hub. */
  get current(): PanelName | null {
    return this.#current;
  }

  open(panel: PanelName): void {
    this.#current = panel;
  }

  /** Back to the hub. */
  close(): void {
    this.#current = null;
  }
}

export const [getActivePanel, setActivePanel] = createContext<ActivePanel>();
