/// <reference types="vitest/config" />
import { createHash } from "node:crypto";
import { fileURLToPath, URL } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// The development server (make dev) shows the interface in the program's
// window under the development policy, which runs scripts of the server's
// own origin only, as production does. The inline module scripts that the
// server adds to the page (React's hot-reload preamble) are therefore served
// as modules of their own, named by their content.
function inlineScriptsAsModules(): Plugin {
  const prefix = "/@quillmesh-inline/";
  const scripts = new Map<string, string>();
  return {
    name: "quillmesh:inline-scripts-as-modules",
    apply: "serve",
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html.replace(/<script type="module">([\s\S]*?)<\/script>/g, (_, code: string) => {
          const id = `${prefix}${createHash("sha256").update(code).digest("hex").slice(0, 16)}.js`;
          scripts.set(id, code);
          return `<script type="module" src="${id}"></script>`;
        }),
    },
    resolveId: (id) => (scripts.has(id) ? id : undefined),
    load: (id) => scripts.get(id),
  };
}

// The bundle is served by the desktop shell from its own origin under a
// content security policy without inline scripts or eval: the page refers to
// its files by absolute paths ("/assets/..."), so that it loads them from any
// route address of the interface; the module-preload polyfill (which fetches
// scripts) stays out, and nothing is loaded from another origin.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), inlineScriptsAsModules()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist/client",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    testTimeout: 20000,
    css: false,
  },
});
