// The transcript's markdown rendering checked in Chromium, where its
// sanitiser runs: the runs of a text, streamed or shown at once, read
// exactly as each run cleaned alone. No server: the modules are bundled
// here and run in a blank page.
//
//   node markdown.mjs
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { SKIP, launch, requireBrowser } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const pw = requireBrowser();
// The bundler is the interface's own package: imported only once it is known
// to be there, so that a checkout without the interface's node modules skips
// this test as it skips the other interface tests.
let build;
try {
  ({ build } = await import("vite"));
} catch (e) {
  if (e?.code !== "ERR_MODULE_NOT_FOUND") throw e;
  console.log("desktop/ui/node_modules is missing: run scripts/setup");
  process.exit(SKIP);
}

const out = await build({
  configFile: false,
  logLevel: "error",
  build: {
    write: false,
    minify: false,
    lib: { entry: join(here, "markdown-check.ts"), formats: ["iife"], name: "markdownCheck", fileName: "check" },
  },
});
const code = (Array.isArray(out) ? out[0] : out).output[0].code;

const browser = await launch(pw);
let failures;
try {
  const page = await browser.newPage();
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: code });
  failures = await page.evaluate(() => window.markdownCheck.check());
} finally {
  await browser.close();
}
for (const f of failures) console.log(`FAIL  ${f}`);
if (failures.length > 0) process.exit(1);
console.log("ok    markdown runs render as each run cleaned alone");
