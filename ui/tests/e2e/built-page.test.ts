// The built page that the browser tests load (UI_DIST): its policy comes
// first, nothing in it is inline, and session replay's worker is a file of
// its own.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { contentSecurityPolicy } from "../../build/csp";
import { DIST } from "../support/browser";

const html = readFileSync(join(DIST, "index.html"), "utf8");
const assets = readdirSync(join(DIST, "assets"));
const scripts = assets.filter((name) => name.endsWith(".js"));
const read = (name: string) => readFileSync(join(DIST, "assets", name), "utf8");

describe("the built page", () => {
  it("has the policy of its settings as the first element of its head", () => {
    const { document } = new JSDOM(html).window;
    const first = document.head.firstElementChild!;
    expect(first.outerHTML).toMatch(
      /^<meta http-equiv="Content-Security-Policy"/,
    );
    expect(first.getAttribute("content")).toBe(
      contentSecurityPolicy(import.meta.env),
    );
  });

  it("has no inline script, style or style attribute", () => {
    const { document } = new JSDOM(html).window;
    expect(document.querySelectorAll("style, [style]").length).toBe(0);
    for (const script of document.querySelectorAll("script")) {
      // Relative: the same files load at the host's root and under /panel/.
      expect(script.getAttribute("src")).toMatch(/^\.\/assets\/.+\.js$/);
      expect(script.textContent).toBe("");
    }
    expect(
      [...document.querySelectorAll("*")].flatMap((element) =>
        [...element.attributes]
          .map((a) => a.name)
          .filter((name) => /^on/i.test(name)),
      ),
    ).toEqual([]);
  });

  it("serves session replay's compression worker as a file, not from a blob", () => {
    // The worker announces itself with this message once started.
    const marker = "method:`init`";
    const workers = scripts.filter((name) => read(name).includes(marker));
    expect(workers).toHaveLength(1);
    expect(workers[0]).toMatch(/^worker-bundler-.+\.js$/);
    expect(
      scripts.filter((name) =>
        read(name).includes(`new URL("${workers[0]}",import.meta.url)`),
      ),
    ).toHaveLength(1);
  });
});
