import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

export default defineConfig({
  plugins: [svelte()],
  // The host serves the package from the root of its local origin.
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // Firebase, crash reporting and session replay make one large bundle; the page is served locally.
    chunkSizeWarningLimit: 1500,
  },
});
