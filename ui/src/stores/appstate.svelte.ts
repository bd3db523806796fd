// Flags shared by the whole front end; only a page reload sets them back.
export const appState = $state({
  enableViewSwitching: false,
  killSwitchActivation: false,
});
