// Client releases: the desktop host's update check and its build downloads.
//
// Layout of the releases folder (MGMT_CLIENT_RELEASES_DIR), one folder per published build:
//   <releases>/<client kind>/<target>-<arch>/<version>/<build>
//   <releases>/<client kind>/<target>-<arch>/<version>/<build>.minisig
// e.g. desktop/linux-x86_64/2.1.0/talvane with talvane.minisig beside it. scripts/publish-client
// makes these folders; a folder whose name is no semantic version is ignored.
import {
  closeSync,
  fstatSync,
  openSync,
  readdirSync,
  readFileSync,
  statSync,
} from "node:fs";
import { homedir } from "node:os";
import path from "node:path";

import { compareSemver, parseSemver } from "./semver.mjs";

const TARGETS = new Set(["linux", "darwin", "windows"]);
const ARCHES = new Set(["x86", "x86_64", "arm", "aarch64"]);
const SEGMENT = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;
const SIGNATURE_SUFFIX = ".minisig";

export function defaultReleasesDir(env = process.env) {
  const data =
    env.XDG_DATA_HOME || path.join(env.HOME || homedir(), ".local", "share");
  return path.join(data, "talvane-management", "client-releases");
}

export function clientReleaseSettings(env = process.env) {
  return {
    clientReleasesDir: env.MGMT_CLIENT_RELEASES_DIR || defaultReleasesDir(env),
  };
}

function decodedOrNull(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// The request a path names: { kind: "check" | "download", ... }, with `invalid` set when it
// is one of these routes but malformed; null for any other path.
export function matchClientRoute(pathname) {
  const check = /^\/updates\/([^/]+)\/([^/]+)\/([^/]+)\/([^/]+)$/.exec(
    pathname,
  );
  const download = /^\/client-builds\/([^/]+)\/([^/]+)\/([^/]+)\/([^/]+)$/.exec(
    pathname,
  );
  if (!check && !download) return null;
  const segments = (check ?? download).slice(1).map(decodedOrNull);
  if (segments.includes(null))
    return { invalid: "malformed escape in the path" };
  if (check) {
    const [client, target, arch, version] = segments;
    if (!SEGMENT.test(client)) return { invalid: "malformed client kind" };
    if (!TARGETS.has(target) || !ARCHES.has(arch))
      return { invalid: "unknown target or arch" };
    const current = parseSemver(version);
    if (!current)
      return { invalid: "the current version is no semantic version" };
    return { kind: "check", client, platform: `${target}-${arch}`, current };
  }
  const [client, platform, version, file] = segments;
  const [, target, arch] = /^([a-z]+)-(.+)$/.exec(platform) ?? [];
  if (
    !SEGMENT.test(client) ||
    !TARGETS.has(target) ||
    !ARCHES.has(arch) ||
    !parseSemver(version) ||
    !SEGMENT.test(file) ||
    file.endsWith(SIGNATURE_SUFFIX)
  )
    return { invalid: "malformed build path" };
  return { kind: "download", client, platform, version, file };
}

// The build file of one release folder and its signature text; throws when the folder is
// not one complete release.
function releaseBuild(folder) {
  const names = readdirSync(folder).filter((name) => !name.startsWith("."));
  const builds = names.filter((name) => !name.endsWith(SIGNATURE_SUFFIX));
  if (builds.length !== 1)
    throw new Error(`release ${folder} holds ${builds.length} builds, not one`);
  const build = builds[0];
  if (!names.includes(build + SIGNATURE_SUFFIX))
    throw new Error(`release ${folder} has no ${build}${SIGNATURE_SUFFIX}`);
  return {
    name: build,
    mtime: statSync(path.join(folder, build)).mtime,
    signature: readFileSync(
      path.join(folder, build + SIGNATURE_SUFFIX),
      "utf8",
    ),
  };
}

// What the signed trusted comment of a published build says: scripts/publish-client writes
// "talvane <version> <target>-<arch> <name>", and the host installs nothing else.
function trustedComment(signature) {
  const line = /^trusted comment: (.*)$/m.exec(signature)?.[1] ?? "";
  const [product, version, platform, name] = line.split(" ");
  return product === "talvane" ? { version, platform, name } : null;
}

const readDirs = (dir) =>
  readdirSync(dir, { withFileTypes: true }).filter(
    (entry) => entry.isDirectory() && !entry.name.startsWith("."),
  );

// Every fault of a releases folder that the update check would answer 500 for, or that the host
// would refuse, one line each; empty when every release is usable.
export function releaseFolderProblems(dir) {
  const problems = [];
  const tryRead = (folder, read) => {
    try {
      return read();
    } catch (error) {
      problems.push(
        error.code ? `cannot read ${folder} (${error.code})` : error.message,
      );
      return null;
    }
  };
  for (const kind of tryRead(dir, () => readDirs(dir)) ?? []) {
    if (!SEGMENT.test(kind.name)) continue;
    const kindDir = path.join(dir, kind.name);
    for (const platform of tryRead(kindDir, () => readDirs(kindDir)) ?? []) {
      const [, target, arch] = /^([a-z]+)-(.+)$/.exec(platform.name) ?? [];
      if (!TARGETS.has(target) || !ARCHES.has(arch)) continue;
      const platformDir = path.join(kindDir, platform.name);
      const versions = (tryRead(platformDir, () => readDirs(platformDir)) ?? [])
        .map((entry) => ({
          name: entry.name,
          version: parseSemver(entry.name),
        }))
        .filter((entry) => entry.version);
      for (const [i, entry] of versions.entries()) {
        const folder = path.join(platformDir, entry.name);
        const twin = versions
          .slice(i + 1)
          .find((other) => compareSemver(other.version, entry.version) === 0);
        if (twin)
          problems.push(
            `releases ${entry.name} and ${twin.name} in ${platformDir} are one version; publish each version once`,
          );
        const build = tryRead(folder, () => releaseBuild(folder));
        if (!build) continue;
        const signed = trustedComment(build.signature);
        if (
          !signed ||
          signed.version !== entry.name ||
          signed.platform !== platform.name
        )
          problems.push(
            `release ${folder}: the signature's trusted comment is not "talvane ${entry.name} ${platform.name} ${build.name}" (publish it with scripts/publish-client)`,
          );
      }
    }
  }
  return problems;
}

// The newest release of a platform newer than `current`, or null.
function newestRelease(settings, route) {
  const platformDir = path.join(
    settings.clientReleasesDir,
    route.client,
    route.platform,
  );
  let entries;
  try {
    entries = readdirSync(platformDir, { withFileTypes: true });
  } catch (error) {
    if (error.code === "ENOENT" || error.code === "ENOTDIR") return null;
    throw error;
  }
  let newest = null;
  for (const entry of entries) {
    const version = parseSemver(entry.name);
    if (
      !version ||
      !entry.isDirectory() ||
      compareSemver(version, route.current) <= 0
    )
      continue;
    const order = newest ? compareSemver(version, newest.version) : 1;
    if (order > 0 || (order === 0 && entry.name > newest.name))
      newest = { name: entry.name, version };
  }
  if (!newest) return null;
  return {
    version: newest.name,
    ...releaseBuild(path.join(platformDir, newest.name)),
  };
}

// The answer to a matched route: { status, body } or, for a download, { status, file } with
// an open descriptor and its size. Throws on a fault of the releases folder (answered 500).
export function answerClientRoute(settings, route) {
  if (route.invalid) return { status: 400, body: { error: route.invalid } };
  if (route.kind === "check") {
    // A fixed release document from the settings stands in for the folder.
    if (settings.clientRelease)
      return { status: 200, body: settings.clientRelease };
    const release = newestRelease(settings, route);
    if (!release) return { status: 204 };
    const url = [
      settings.publicUrl,
      "client-builds",
      route.client,
      route.platform,
      encodeURIComponent(release.version),
      encodeURIComponent(release.name),
    ].join("/");
    return {
      status: 200,
      body: {
        version: release.version,
        pub_date: release.mtime.toISOString(),
        platforms: {
          [route.platform]: {
            url,
            signature: Buffer.from(release.signature).toString("base64"),
          },
        },
      },
    };
  }
  const file = path.join(
    settings.clientReleasesDir,
    route.client,
    route.platform,
    route.version,
    route.file,
  );
  let fd;
  try {
    fd = openSync(file, "r");
  } catch (error) {
    if (error.code === "ENOENT" || error.code === "ENOTDIR")
      return { status: 404, body: { error: "no such build" } };
    throw error;
  }
  const stat = fstatSync(fd);
  if (!stat.isFile()) {
    closeSync(fd);
    return { status: 404, body: { error: "no such build" } };
  }
  return { status: 200, file: { fd, size: stat.size } };
}
