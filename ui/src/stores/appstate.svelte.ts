// Flags shared by the whole front end; only a page reload sets them back.
import type { StaffSession } from "../lib/staffsession";
import type { KillSwitchView } from "../lib/types";

class AppState {
  #enableViewSwitching = $state(false);
  #killSwitch = $state<KillSwitchView>("off");
  #unsupportedVersion = $state<string | null>(null);
  #staffSession = $state.raw<StaffSession | null>(null);

  /** F2 switches views: set once the loading screen has gone. */
  get enableViewSwitching(): boolean {
    return this.#enableViewSwitching;
  }
  set enableViewSwitching(value: boolean) {
    this.#enableViewSwitching = value;
  }

  get killSwitch(): KillSwitchView {
    return this.#killSwitch;
  }
  set killSwitch(value: KillSwitchView) {
    this.#killSwitch = value;
  }

  /** Set by the version check: the page shows only the version error. */
  get unsupportedVersion(): string | null {
    return this.#unsupportedVersion;
  }
  set unsupportedVersion(value: string | null) {
    this.#unsupportedVersion = value;
  }

  /** Staff have signed in to the panel on this page and not left it yet. */
  get staffSignedIn(): boolean {
    return this.#staffSession !== null;
  }

  /** Their session while they are signed in (set by the panel's menu); null otherwise. */
  get staffSession(): StaffSession | null {
    return this.#staffSession;
  }
  set staffSession(value: StaffSession | null) {
    this.#staffSession = value;
  }
}

export const appState = new AppState();
