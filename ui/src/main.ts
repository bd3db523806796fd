// Crash reporting starts before any other module of the page is evaluated.
import "./utils/startcrashreporting";
import { mount } from "svelte";
import App from "./App.svelte";
import { refuseBlockingDialogs } from "./utils/nativedialogs";
import "./tokens.css";
import "./app.css";
import "./fonts.css";

refuseBlockingDialogs();

const target = document.getElementById("app");
if (!target) throw new Error('The page has no element with id "app"');

export default mount(App, { target });
