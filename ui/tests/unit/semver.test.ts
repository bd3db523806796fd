// The page's semantic versions against the table of cases the server's and the
// host's tests read too, and the update decision that uses them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { decideUpdate } from "../../src/lib/updatecheck";
import { compare, gte, valid } from "../../src/utils/semver";

interface Cases {
  valid: string[];
  invalid: string[];
  ascending: string[];
  pairs: [string, string, number][];
}

const cases = JSON.parse(
  readFileSync(
    resolve(import.meta.dirname, "../../../tests/fixtures/semver-cases.json"),
    "utf8",
  ),
) as Cases;

describe("the shared table of cases", () => {
  it("accepts the valid versions and refuses the invalid ones", () => {
    expect(cases.valid.length).toBeGreaterThan(0);
    expect(cases.invalid.length).toBeGreaterThan(0);
    expect(cases.valid.filter((text) => !valid(text))).toEqual([]);
    expect(cases.invalid.filter((text) => valid(text))).toEqual([]);
  });

  it("orders the ascending list, each with each", () => {
    const { ascending } = cases;
    expect(ascending.length).toBeGreaterThan(1);
    for (const [i, a] of ascending.entries())
      for (const [j, b] of ascending.entries()) {
        expect(compare(a, b), `${a} vs ${b}`).toBe(Math.sign(i - j));
        expect(gte(a, b), `${a} >= ${b}`).toBe(i >= j);
      }
  });

  it("orders the pairs both ways", () => {
    expect(cases.pairs.length).toBeGreaterThan(0);
    for (const [a, b, expected] of cases.pairs) {
      expect(compare(a, b), `${a} vs ${b}`).toBe(expected);
      expect(compare(b, a), `${b} vs ${a}`).toBe(0 - expected);
      expect(gte(a, b), `${a} >= ${b}`).toBe(expected >= 0);
    }
  });
});

describe("the page's own use", () => {
  it("refuses what is no text, and comparing what is no version", () => {
    for (const notText of [undefined, null, 3, ["1.0.0"], { major: 1 }])
      expect(valid(notText)).toBe(false);
    expect(() => gte("v3.0.2", "3.0.1")).toThrow(TypeError);
    expect(() => compare("3.0.1", " 3.0.1")).toThrow(TypeError);
  });

  const pkg = (version: string) => ({
    version,
    url: "http://127.0.0.1:18790/spa.zip",
    sha256: "0".repeat(64),
    min_protocol: { crab: 2 },
  });

  // The host refuses these versions; the page used to read them as 3.0.2.
  it.each(["v3.0.2", " 3.0.2 ", "=3.0.2", "3.0.2-01"])(
    "an offered %j is no version to install",
    (offered) => {
      expect(() => decideUpdate("3.0.1", 2, pkg(offered))).toThrow(TypeError);
    },
  );

  it("decides by precedence beyond what a double holds", () => {
    expect(
      decideUpdate("9007199254740992.0.0", 2, pkg("9007199254740993.0.0")),
    ).toBe("update");
    expect(decideUpdate("3.0.1-rc.1", 2, pkg("3.0.1"))).toBe("update");
    expect(decideUpdate("3.0.1", 2, pkg("3.0.1+build.2"))).toBe("latest");
  });
});
