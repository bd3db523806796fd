// Semantic versions (SemVer 2.0.0) by the rule the server (server/semver.mjs)
// and the host (src/support/semver.cpp) apply; the three read one table of
// cases in their tests (tests/fixtures/semver-cases.json). Strict: no leading
// "v" or "=", no spaces, no leading zeros in numeric identifiers, no empty
// identifiers; MAJOR, MINOR and PATCH at most 2^64 - 1, as the host stores
// them. Numbers compare as digit texts, so none is rounded as a double would
// be. Build metadata plays no part in precedence.

interface SemVer {
  core: [string, string, string];
  prerelease: string[];
}

const NUMBER = "0|[1-9][0-9]*";
const PRERELEASE_ID = "0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*";
const BUILD_ID = "[0-9A-Za-z-]+";
const SEMVER = new RegExp(
  `^(${NUMBER})\\.(${NUMBER})\\.(${NUMBER})` +
    `(?:-((?:${PRERELEASE_ID})(?:\\.(?:${PRERELEASE_ID}))*))?` +
    `(?:\\+${BUILD_ID}(?:\\.${BUILD_ID})*)?$`,
);
const LARGEST = "18446744073709551615"; // 2^64 - 1

const isNumeric = (identifier: string): boolean => /^[0-9]+$/.test(identifier);

/** Digits without leading zeros, however many: the longer is the larger. */
function compareNumbers(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function parse(text: unknown): SemVer | null {
  const match = typeof text === "string" ? SEMVER.exec(text) : null;
  if (!match) return null;
  const core: [string, string, string] = [
    match[1] ?? "",
    match[2] ?? "",
    match[3] ?? "",
  ];
  if (core.some((n) => compareNumbers(n, LARGEST) > 0)) return null;
  return {
    core,
    prerelease: match[4] === undefined ? [] : match[4].split("."),
  };
}

function compareIdentifiers(a: string, b: string): number {
  if (isNumeric(a) && isNumeric(b)) return compareNumbers(a, b);
  // Numeric identifiers come before alphanumeric ones, which compare in ASCII order.
  if (isNumeric(a) !== isNumeric(b)) return isNumeric(a) ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function parsed(text: string): SemVer {
  const version = parse(text);
  if (!version) throw new TypeError(`Invalid version: ${text}`);
  return version;
}

/** True for a semantic version by the strict rule. */
export function valid(text: unknown): boolean {
  return parse(text) !== null;
}

/** Precedence: -1, 0 or 1. Throws a TypeError on a text that is no version. */
export function compare(a: string, b: string): number {
  const [x, y] = [parsed(a), parsed(b)];
  for (let i = 0; i < 3; i++) {
    const order = compareNumbers(x.core[i] ?? "", y.core[i] ?? "");
    if (order) return order;
  }
  // A pre-release comes before its release.
  if (!x.prerelease.length || !y.prerelease.length)
    return Math.sign(y.prerelease.length) - Math.sign(x.prerelease.length);
  const common = Math.min(x.prerelease.length, y.prerelease.length);
  for (let i = 0; i < common; i++) {
    const order = compareIdentifiers(
      x.prerelease[i] ?? "",
      y.prerelease[i] ?? "",
    );
    if (order) return order;
  }
  return Math.sign(x.prerelease.length - y.prerelease.length);
}

/** a >= b in precedence. Throws a TypeError on a text that is no version. */
export const gte = (a: string, b: string): boolean => compare(a, b) >= 0;
