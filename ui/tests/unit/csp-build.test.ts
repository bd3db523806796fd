// @vitest-environment node
// The real `vite build` and `vite preview` with the policy plugin: settings
// it refuses stop a build before anything is written, and the preview server
// sends the policy as a header.
import { describe, expect, it } from "vitest";
import { spawn } from "node:child_process";
import { once } from "node:events";
import {
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { loadEnv } from "vite";
import { contentSecurityPolicyHeader } from "../../build/csp";

const UI = resolve(import.meta.dirname, "../..");
const VITE = join(UI, "node_modules", "vite", "bin", "vite.js");
// A build takes 10 to 40 s on a busy two-core machine.
const BUILD_LIMIT_MS = 120_000;

/**
 * A real build in a process of its own; `inspect` sees the written files
 * before they are removed. Never a synchronous spawn: a worker that waits
 * without its event loop misses the test runner's messages on a busy machine.
 */
async function build(
  mode: string,
  env: Record<string, string>,
  inspect: (outDir: string) => void = () => {},
) {
  const outDir = mkdtempSync(join(tmpdir(), "ervalda-csp-build-"));
  try {
    const inherited = Object.fromEntries(
      Object.entries(process.env).filter(([name]) => !name.startsWith("VITE_")),
    );
    const run = spawn(
      process.execPath,
      [VITE, "build", "--mode", mode, "--outDir", outDir, "--emptyOutDir"],
      {
        cwd: UI,
        env: {
          ...inherited,
          VITE_DEV_USER_EMAIL: "",
          VITE_DEV_USER_PASSWORD: "",
          ...env,
        },
        timeout: BUILD_LIMIT_MS,
      },
    );
    let output = "";
    run.stdout.setEncoding("utf8").on("data", (text) => (output += text));
    run.stderr.setEncoding("utf8").on("data", (text) => (output += text));
    const [status] = (await once(run, "close")) as [number | null];
    const result = {
      status,
      output,
      wrote: existsSync(join(outDir, "index.html")),
    };
    inspect(outDir);
    return result;
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}

// A setting that is not a URL stops every build after the credential check:
// reaching it shows that the check let the build through.
const NOT_A_URL = { VITE_CAPTIVE_PORTAL_URL: "not a url" };

describe("vite build", () => {
  it.each<[string, string, Record<string, string>, RegExp]>([
    [
      "refuses a production build with the debug e-mail",
      "production",
      { VITE_DEV_USER_EMAIL: "ZGlzcGxheUBlcnZhbGRhLnRlc3Q=" },
      /a production build must not carry debug credentials: VITE_DEV_USER_EMAIL must be empty/,
    ],
    [
      "refuses a production build with the debug password",
      "production",
      { VITE_DEV_USER_PASSWORD: "bG9jYWwtc3RhY2stb25seQ==" },
      /must not carry debug credentials: VITE_DEV_USER_PASSWORD must be empty/,
    ],
    [
      "lets a production build without them through to the next check",
      "production",
      NOT_A_URL,
      /VITE_CAPTIVE_PORTAL_URL is not a URL: "not a url"/,
    ],
    [
      "lets a local-stack build keep them",
      "localstack",
      {
        VITE_DEV_USER_EMAIL: "ZGlzcGxheUBlcnZhbGRhLnRlc3Q=",
        VITE_DEV_USER_PASSWORD: "bG9jYWwtc3RhY2stb25seQ==",
        ...NOT_A_URL,
      },
      /VITE_CAPTIVE_PORTAL_URL is not a URL: "not a url"/,
    ],
  ])(
    "%s",
    async (_name, mode, env, message) => {
      const result = await build(mode, env);
      expect(result.output).toMatch(message);
      expect(result.status).not.toBe(0);
      expect(result.wrote).toBe(false);
    },
    BUILD_LIMIT_MS + 10_000,
  );
});

/** Every file under `dir`, as latin1 text (any byte sequence is found as written). */
function filesUnder(dir: string): Map<string, string> {
  const files = new Map<string, string>();
  for (const entry of readdirSync(dir, {
    recursive: true,
    withFileTypes: true,
  }))
    if (entry.isFile()) {
      const path = join(entry.parentPath, entry.name);
      files.set(path.slice(dir.length + 1), readFileSync(path, "latin1"));
    }
  return files;
}

describe("the panel's build (VITE_PAGE=panel)", () => {
  const local = loadEnv("localstack", UI, "VITE_");
  const secrets = [
    "VITE_MANAGEMENT_KEY",
    "VITE_LOCAL_STORAGE_PASSPHRASE",
    "VITE_DEV_USER_EMAIL",
    "VITE_DEV_USER_PASSWORD",
  ];

  it(
    "carries none of a screen's secrets, keeps what the panel reads, and marks itself",
    async () => {
      for (const name of secrets)
        expect(local[name]?.length).toBeGreaterThan(8);
      let files = new Map<string, string>();
      const result = await build(
        "localstack",
        {
          VITE_PAGE: "panel",
          VITE_DEV_USER_EMAIL: local["VITE_DEV_USER_EMAIL"]!,
          VITE_DEV_USER_PASSWORD: local["VITE_DEV_USER_PASSWORD"]!,
          // A setting nobody has listed yet is left out too.
          VITE_SOMETHING_NEW: "not-for-browsers-0123456789",
        },
        (outDir) => (files = filesUnder(outDir)),
      );
      expect(result.output).not.toMatch(/error/i);
      expect(result.status).toBe(0);
      expect(JSON.parse(files.get("page.json") ?? "null")).toEqual({
        page: "panel",
      });
      const all = [...files.values()].join("\n");
      for (const value of [
        ...secrets.map((name) => local[name]!),
        "not-for-browsers-0123456789",
      ])
        expect(all).not.toContain(value);
      // What it needs is there: the management server it signs in at.
      expect(all).toContain(local["VITE_MANAGEMENT_BASE_URL"]);
      // A screens' build has no marker, and keeps its settings.
      let screens = new Map<string, string>();
      await build("localstack", {}, (outDir) => (screens = filesUnder(outDir)));
      expect(screens.has("index.html")).toBe(true);
      expect(screens.has("page.json")).toBe(false);
      expect([...screens.values()].join("\n")).toContain(
        local["VITE_MANAGEMENT_KEY"],
      );
    },
    2 * BUILD_LIMIT_MS + 10_000,
  );

  it(
    "stops when a kept setting holds a secret's value",
    async () => {
      const result = await build("localstack", {
        VITE_PAGE: "panel",
        VITE_DEVELOPER_EMAIL: local["VITE_MANAGEMENT_KEY"]!,
      });
      expect(result.output).toMatch(
        /the panel's build would carry VITE_MANAGEMENT_KEY in assets\/[^ ]+\.js; a page for any browser must not/,
      );
      expect(result.status).not.toBe(0);
    },
    BUILD_LIMIT_MS + 10_000,
  );
});

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  await new Promise((ok) => server.close(ok));
  return port;
}

describe("vite preview", () => {
  it("sends the policy with frame-ancestors and X-Frame-Options on every answer", async () => {
    const outDir = mkdtempSync(join(tmpdir(), "ervalda-csp-preview-"));
    writeFileSync(join(outDir, "index.html"), "<!doctype html><p>x</p>");
    const port = await freePort();
    const preview = spawn(
      process.execPath,
      [
        VITE,
        "preview",
        "--mode",
        "localstack",
        "--outDir",
        outDir,
        "--host",
        "127.0.0.1",
        "--port",
        String(port),
        "--strictPort",
      ],
      { cwd: UI, stdio: "ignore" },
    );
    try {
      const get = async (path: string) => {
        for (let attempt = 0; ; attempt++) {
          try {
            return await fetch(`http://127.0.0.1:${port}${path}`);
          } catch (error) {
            if (attempt > 100) throw error;
            await new Promise((ok) => setTimeout(ok, 100));
          }
        }
      };
      const expected = contentSecurityPolicyHeader(
        loadEnv("localstack", UI, "VITE_"),
      );
      expect(expected).toContain("connect-src 'self' http://127.0.0.1:8080");
      for (const path of ["/", "/assets/missing.js"]) {
        const answer = await get(path);
        expect(answer.headers.get("content-security-policy")).toBe(expected);
        expect(answer.headers.get("x-frame-options")).toBe("DENY");
      }
    } finally {
      preview.kill();
      rmSync(outDir, { recursive: true, force: true });
    }
  }, 60_000);
});
