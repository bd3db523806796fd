import { loadEnv } from "vite";
import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// Tests run with the local-stack settings: demo projects and loopback hosts only.
const localStack = loadEnv("localstack", import.meta.dirname, "VITE_");

export default defineConfig({
  plugins: [svelte()],
  test: {
    // Times of day are local; the school's zone makes the tests repeatable.
    env: { ...localStack, TZ: "Europe/Budapest" },
    // Two cores, and the browser and emulator tests share one local stack.
    fileParallelism: false,
    projects: [
      {
        extends: true,
        // Components mount in jsdom as in a browser.
        resolve: { conditions: ["browser"] },
        test: {
          name: "unit",
          include: ["tests/unit/**/*.test.ts"],
          environment: "jsdom",
        },
      },
      {
        extends: true,
        test: {
          name: "integration",
          include: ["tests/integration/**/*.test.ts"],
          environment: "node",
          setupFiles: ["tests/support/node-storage.ts"],
          testTimeout: 30_000,
          hookTimeout: 30_000,
        },
      },
      {
        extends: true,
        test: {
          name: "e2e",
          include: ["tests/e2e/**/*.test.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
