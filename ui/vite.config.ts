import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { contentSecurityPolicyPlugin } from "./build/csp";
import { panelBuildPlugin } from "./build/panel";

export default defineConfig({
  plugins: [svelte(), contentSecurityPolicyPlugin(), panelBuildPlugin()],
  resolve: {
    alias: {
      re2js: fileURLToPath(
        new URL("./src/lib/re2js-unused.ts", import.meta.url),
      ),
    },
  },
  define: {
    // Session replay compresses in a worker that the page serves as a file of
    // its own (worker-src 'self'), not in one made from a blob: URL.
    __SENTRY_EXCLUDE_REPLAY_WORKER__: true,
  },
  // The host serves the package at the root of its local origin, the
  // management server at /panel/: every asset is named relative to the page.
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // Firebase and crash reporting make one large start chunk; the page is served locally.
    chunkSizeWarningLimit: 1500,
  },
});
