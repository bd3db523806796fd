// Node has no localStorage; the encrypted stores run on jsdom's implementation.
import { JSDOM } from "jsdom";

const dom = new JSDOM("", { url: "http://127.0.0.1/" });
Object.defineProperty(globalThis, "localStorage", {
  value: dom.window.localStorage,
  configurable: true,
});
