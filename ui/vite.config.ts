import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

export default defineConfig({
  plugins: [svelte()],
  resolve: {
    alias: {
      re2js: fileURLToPath(
        new URL("./src/lib/re2js-unused.ts", import.meta.url),
      ),
    },
  },
  // The host serves the package from the root of its local origin.
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // Firebase and crash reporting make one large start chunk; the page is served locally.
    chunkSizeWarningLimit: 1500,
  },
});
