import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { createLogger, defineConfig, type Plugin } from "vite";

const require = createRequire(import.meta.url);
const weights = [400, 500, 600, 700];

// The four weights of the interface's typeface go to fonts/ under fixed names;
// the style sheet names them there, so no other subset is ever shipped.
function fonts(): Plugin {
  return {
    name: "brevon-fonts",
    generateBundle() {
      for (const w of weights) {
        const file = `inter-latin-${w}-normal.woff2`;
        this.emitFile({
          type: "asset",
          fileName: `fonts/${file}`,
          source: readFileSync(require.resolve(`@fontsource/inter/files/${file}`)),
        });
      }
    },
  };
}

// The style sheet names the fonts by their served path on purpose.
const logger = createLogger();
const fontNote = (msg: string) => msg.includes("/fonts/inter-latin-") && msg.includes("didn't resolve at build time");
const warn = logger.warn.bind(logger);
const warnOnce = logger.warnOnce.bind(logger);
logger.warn = (msg, opts) => fontNote(msg) || warn(msg, opts);
logger.warnOnce = (msg, opts) => fontNote(msg) || warnOnce(msg, opts);

export default defineConfig({
  customLogger: logger,
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/",
  plugins: [fonts()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.BREVON_UI_OUT ?? "../ui_server/dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: "es2022",
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/app-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
