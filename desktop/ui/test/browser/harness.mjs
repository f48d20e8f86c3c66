// Shared pieces of the browser tests: Debian's Chromium driven by
// playwright-core (the root package's, never a downloaded browser), the test
// server program, checks and screenshots.
import { spawn } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const CHROMIUM = "/usr/bin/chromium";
export const SKIP = 77;

export function loadPlaywright() {
  const require = createRequire(join(repoRoot, "package.json"));
  try {
    return require("playwright-core");
  } catch {
    return null;
  }
}

export function args(argv = process.argv.slice(2)) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith("--")) continue;
    const next = argv[i + 1];
    out[argv[i].slice(2)] = next === undefined || next.startsWith("--") ? "1" : argv[++i];
  }
  return out;
}

// Starts the test server program; resolves with the first line it prints
// (JSON: url, workspace, control, root) once it is listening. `env` adds to
// the program's environment. `exited` settles with the program's exit code
// and signal when it ends.
export function startServer(bin, extra = [], env = {}) {
  const child = spawn(bin, extra, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const exited = new Promise((resolveExit) => child.once("exit", (code, signal) => resolveExit({ code, signal })));
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("the test server did not start")), 60_000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      try {
        resolvePromise({ ...JSON.parse(line), child, exited, stop: () => child.stdin.end() });
      } catch (e) {
        reject(e);
      }
    });
    child.once("exit", (code) => reject(new Error(`the test server exited with ${code}`)));
  });
}

// Once `server` has ended (killed), starts the program again on its folder:
// the same store, workspace and projects, as a restarted program finds them.
export async function restartServer(bin, server, extra = [], env = {}) {
  await server.exited;
  return startServer(bin, [...extra, "--root", server.root], env);
}

// Runs `fn(server, opened)` with a test server of its own (started with
// `extra` arguments and `env` added to its environment), then closes the
// browser contexts `fn` pushed on `opened` and stops the server.
export async function withOwnServer(bin, fn, { extra = [], env = {} } = {}) {
  const server = await startServer(bin, extra, env);
  const opened = [];
  try {
    await fn(server, opened);
  } finally {
    for (const c of opened) await c.close();
    server.stop();
  }
}

export async function launch(pw) {
  return pw.chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
}

export function artifacts(dir) {
  mkdirSync(dir, { recursive: true });
  return (page, name) => page.screenshot({ path: join(dir, `${name}.png`), fullPage: false });
}

export class Failures {
  list = [];
  check(cond, what) {
    if (!cond) this.list.push(what);
    return cond;
  }
}

export function assert(cond, what) {
  if (!cond) throw new Error(what);
}

export async function eventually(fn, what, timeout = 20_000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out: ${what}${last ? ` (${last.message})` : ""}`);
}

// Scripted model answers for the gateway's lanes: one with tool calls
// ([id, name, arguments] each), one with a closing text, one with a call of
// the team tool.
export const toolCalls = (...list) => [...list.map(([id, name, a]) => ({ tool: { id, name, arguments: JSON.stringify(a) } })), { finish: "tool_calls" }, { done: true }];
export const say = (text) => [{ text }, { finish: "stop" }, { done: true }];
export const teamCall = (id, a) => toolCalls([id, "team", a]);

// Every file of a project below `folder` with its text (a link as "-> link"),
// without its git and team folders, as one comparable string.
export function projectFiles(folder) {
  const files = {};
  const walk = (dir) => {
    for (const e of readdirSync(join(folder, dir), { withFileTypes: true })) {
      const rel = dir ? `${dir}/${e.name}` : e.name;
      if (rel === ".git" || rel === ".halvex") continue;
      if (e.isDirectory()) walk(rel);
      else if (lstatSync(join(folder, rel)).isSymbolicLink()) files[rel] = "-> link";
      else files[rel] = readFileSync(join(folder, rel), "utf8");
    }
  };
  walk("");
  return files;
}
export const sortedFiles = (files) => JSON.stringify(Object.keys(files).sort().map((k) => [k, files[k]]));

// Runs named scenarios one after another, each in a fresh page; prints a
// line per scenario and exits non-zero when one failed.
// Types a prompt into the composer and presses Enter. From an idle composer
// it returns only once the turn has begun (its prompt is on screen): until
// the next repaint the Send button is still there, and a wait for the turn's
// end would take that for the end.
export async function sendPrompt(page, text) {
  const idle = (await page.locator('button[aria-label="Send (Enter)"]').count()) > 0;
  const prompts = await page.locator(".msg.user").count();
  await page.fill("textarea", text);
  await page.keyboard.press("Enter");
  if (idle) await eventually(async () => (await page.locator(".msg.user").count()) > prompts, `the prompt "${text}" is on screen`);
}

export async function runScenarios(scenarios, { only, setup }) {
  const failed = [];
  for (const [name, fn] of Object.entries(scenarios)) {
    if (only && !only.split(",").includes(name)) continue;
    const t0 = Date.now();
    try {
      await fn(await setup(name));
      console.log(`ok    ${name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failed.push(name);
      console.log(`FAIL  ${name}: ${e.stack || e}`);
    }
  }
  return failed;
}

// Playwright and Chromium, or exit as skipped when either is missing.
export function requireBrowser() {
  const pw = loadPlaywright();
  if (!pw) {
    console.log("playwright-core is missing: run scripts/setup");
    process.exit(SKIP);
  }
  checkChromium();
  return pw;
}

export function checkChromium() {
  if (!existsSync(CHROMIUM)) {
    console.log(`${CHROMIUM} is missing: run scripts/setup`);
    process.exit(SKIP);
  }
}
