// The panel's own build (VITE_PAGE=panel): the page the management server
// serves at /panel/ to any browser. Every VITE_ value is readable in a built
// page, and a wall screen's build holds device secrets (the management key,
// the local-storage passphrase, in the local stack the debug user), so the
// panel's build keeps only the settings it needs: every other VITE_ setting
// is left out, whatever it is called, and the build stops if the value of
// one left out still appears in any file it writes.
import { loadEnv, type Plugin } from "vite";
import { BuildSettingError, type CspEnv } from "./csp";

export const PAGE_SETTING = "VITE_PAGE";
export const PANEL_PAGE = "panel";

/** The settings a panel in a browser reads; nothing else reaches its build. */
export const PANEL_SETTINGS: readonly string[] = [
  PAGE_SETTING,
  "VITE_FIREBASE_PROD_CONFIG",
  "VITE_FIREBASE_DEV_CONFIG",
  "VITE_MANAGEMENT_BASE_URL",
  "VITE_SENTRY_DSN",
  "VITE_DEVELOPER_EMAIL",
  "VITE_PANEL_IDLE_SECONDS",
  "VITE_AUTH_EMULATOR_HOST",
  "VITE_FIRESTORE_EMULATOR_HOST",
];

/** Written next to index.html: scripts/package-ui publishes a build for
 * the panel only with --panel, and never a panel build for the screens. */
export const PAGE_MARKER_FILE = "page.json";

export function isPanelBuild(env: CspEnv): boolean {
  return env[PAGE_SETTING] === PANEL_PAGE;
}

/** The settings of `env` that the panel's build leaves out. */
export function leftOutSettings(env: CspEnv): string[] {
  return Object.keys(env)
    .filter((name) => name.startsWith("VITE_"))
    .filter((name) => !PANEL_SETTINGS.includes(name))
    .sort();
}

/** Each left-out setting as undefined, for Vite's `define`. */
export function leftOutDefines(env: CspEnv): Record<string, string> {
  return Object.fromEntries(
    leftOutSettings(env).map((name) => [
      `import.meta.env.${name}`,
      "undefined",
    ]),
  );
}

// Shorter values (a "0", a "true") would be found by chance in any bundle.
const SEARCHED_MIN_LENGTH = 8;

/** The left-out settings whose values appear in `text`. */
export function leakedSettings(env: CspEnv, text: string): string[] {
  return leftOutSettings(env).filter((name) => {
    const value = (env[name] ?? "").trim();
    return value.length >= SEARCHED_MIN_LENGTH && text.includes(value);
  });
}

export function panelBuildPlugin(): Plugin {
  let env: CspEnv = {};
  let panel = false;
  return {
    name: "ervalda-panel-build",
    config(config, { mode }) {
      env = loadEnv(mode, config.envDir || config.root || process.cwd());
      panel = isPanelBuild(env);
      return panel ? { define: leftOutDefines(env) } : {};
    },
    generateBundle(_options, bundle) {
      if (!panel) return;
      for (const file of Object.values(bundle)) {
        const text =
          file.type === "chunk"
            ? file.code
            : typeof file.source === "string"
              ? file.source
              : Buffer.from(file.source).toString("latin1");
        const leaked = leakedSettings(env, text);
        if (leaked.length)
          throw new BuildSettingError(
            `the panel's build would carry ${leaked.join(", ")} in ${file.fileName}; a page for any browser must not`,
          );
      }
      this.emitFile({
        type: "asset",
        fileName: PAGE_MARKER_FILE,
        source: `${JSON.stringify({ page: PANEL_PAGE })}\n`,
      });
    },
  };
}
