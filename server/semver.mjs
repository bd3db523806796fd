// Semantic versions (SemVer 2.0.0), the one rule of the server, the host
// (src/support/semver.cpp) and the page (ui/src/utils/semver.ts); the three
// read one table of cases in their tests (tests/fixtures/semver-cases.json).
// Strict: no leading "v" or "=", no spaces, no leading zeros in numeric
// identifiers, no empty identifiers; MAJOR, MINOR and PATCH at most 2^64 - 1,
// as the host stores them. Build metadata plays no part in precedence.
//
//   node server/semver.mjs VERSION...   exits 0 when every one is valid, else 1
import { fileURLToPath } from "node:url";

const NUMBER = "0|[1-9][0-9]*";
const PRERELEASE_ID = "0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*";
const BUILD_ID = "[0-9A-Za-z-]+";
const SEMVER = new RegExp(
  `^(${NUMBER})\\.(${NUMBER})\\.(${NUMBER})` +
    `(?:-((?:${PRERELEASE_ID})(?:\\.(?:${PRERELEASE_ID}))*))?` +
    `(?:\\+(${BUILD_ID}(?:\\.${BUILD_ID})*))?$`,
);
const LARGEST = "18446744073709551615"; // 2^64 - 1

const isNumeric = (identifier) => /^[0-9]+$/.test(identifier);

// Digits without leading zeros, however many: the longer is the larger.
function compareNumbers(a, b) {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The parts of a version ({ major, minor, patch } as digit texts,
 * prerelease identifiers, build metadata), or null when it is none.
 */
export function parseSemver(text) {
  const match = typeof text === "string" ? SEMVER.exec(text) : null;
  if (!match) return null;
  const [major, minor, patch] = match.slice(1, 4);
  if ([major, minor, patch].some((n) => compareNumbers(n, LARGEST) > 0))
    return null;
  return {
    major,
    minor,
    patch,
    prerelease: match[4] === undefined ? [] : match[4].split("."),
    build: match[5] ?? "",
  };
}

export const isSemver = (text) => parseSemver(text) !== null;

function compareIdentifiers(a, b) {
  if (isNumeric(a) && isNumeric(b)) return compareNumbers(a, b);
  // Numeric identifiers come before alphanumeric ones, which compare in ASCII order.
  if (isNumeric(a) !== isNumeric(b)) return isNumeric(a) ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Precedence of two parsed versions: -1, 0 or 1. */
export function compareSemver(a, b) {
  for (const part of ["major", "minor", "patch"]) {
    const order = compareNumbers(a[part], b[part]);
    if (order) return order;
  }
  // A pre-release comes before its release.
  if (!a.prerelease.length || !b.prerelease.length)
    return Math.sign(b.prerelease.length) - Math.sign(a.prerelease.length);
  for (let i = 0; i < Math.min(a.prerelease.length, b.prerelease.length); i++) {
    const order = compareIdentifiers(a.prerelease[i], b.prerelease[i]);
    if (order) return order;
  }
  return Math.sign(a.prerelease.length - b.prerelease.length);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const versions = process.argv.slice(2);
  process.exitCode = versions.length && versions.every(isSemver) ? 0 : 1;
}
