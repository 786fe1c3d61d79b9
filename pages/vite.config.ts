/// <reference types="vitest" />
// Vite builds the pages into the asset table of the desktop program; relative asset paths
// keep the build independent of where the shell serves it from.
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // One script and one stylesheet; the web view loads them from memory.
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: "es2020",
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
  },
});
