// Crash reporting starts before any other module of the page is evaluated.
import "./utils/startcrashreporting";
import { mount } from "svelte";
import App from "./App.svelte";
import { refuseBlockingDialogs } from "./utils/nativedialogs";
import { panelOnly } from "./utils/pagemode";
import "./tokens.css";
import "./app.css";
import "./fonts.css";

refuseBlockingDialogs();

const target = document.getElementById("app");
if (!target) throw new Error('The page has no element with id "app"');

// At /panel/ on the management server the page is the panel alone, loaded
// on its own; everything else is the display with the panel under F2.
export default panelOnly
  ? import("./PanelOnly.svelte").then(({ default: PanelOnly }) =>
      mount(PanelOnly, { target }),
    )
  : mount(App, { target });
