// The team's road from the window to a release that a killed program left
// half copied: the workers leave runtime files, links and build output
// behind, the release gate lists the files it will copy, the program is
// killed in the middle of the copy and started again on the same folders,
// and the project ends holding exactly the verified changes.
//
//   node teamroad.mjs --server <ui_test_server> --out <artefact folder>
//
// The panel is found by roles and labels only: its looks may change.
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { args, artifacts, assert, eventually, launch, projectFiles, requireBrowser, restartServer, say, sendPrompt, sortedFiles, startServer, teamCall, toolCalls } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const shot = artifacts(opt.out ?? "browser-artifacts");
const ACCOUNT = { id: "7", accountId: "acct_a" };

const report = (outcome, summary) => say(JSON.stringify({ outcome, summary, blockers: [] }));

const browser = await launch(pw);
let server = await startServer(opt.server);
const control = async (path, body) => {
  const res = await fetch(`${server.control}${path}`, { method: "POST", body: JSON.stringify(body ?? {}) });
  assert(res.ok, `${path}: ${res.status} ${await res.text()}`);
};

async function openProject(page, folder, conversation) {
  await page.goto(server.url + "/");
  await page.waitForSelector(".app");
  await page.getByRole("button", { name: "Type a folder path" }).click();
  await page.fill("#typed-path", folder);
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await eventually(async () => (await page.textContent(".topbar-title .workspace-path")) === folder, "the project opens");
  if (conversation) await page.locator(".chats li .chat", { hasText: conversation }).first().click();
}

// The team panel and its parts, by role and label.
const panelOf = (page) => page.locator('aside[aria-label="Team"]');
const gateOf = (page, name) =>
  panelOf(page)
    .getByRole("region", { name: "Approvals" })
    .getByRole("listitem")
    .filter({ has: page.getByText(name, { exact: true }) });
// Waits until the release gate can be approved and lists `want`: the
// panel's status arrives by polling, and one fetched while QA's result was
// still being merged lists less.
async function listsVerifiedFiles(page, want, what) {
  let seen = [];
  try {
    await eventually(async () => {
      if ((await gateOf(page, "release").getByRole("button", { name: "Approve", exact: true }).count()) === 0) return false;
      seen = await releaseFiles(page);
      return JSON.stringify(seen) === JSON.stringify(want);
    }, what, 30_000);
  } catch (e) {
    throw new Error(`${e.message}; it lists ${JSON.stringify(seen)}`);
  }
}
async function showTeam(page) {
  await page.getByRole("button", { name: "Agents panel" }).click();
  await page.getByRole("tab", { name: "Team" }).click();
}
async function approve(page, name) {
  await panelOf(page).getByRole("tab", { name: "Approvals" }).click();
  await gateOf(page, name).getByRole("button", { name: "Approve", exact: true }).click({ timeout: 30_000 });
  await eventually(async () => (await gateOf(page, name).getByText("approved", { exact: true }).count()) > 0, `the ${name} gate is approved`, 30_000);
}
// The files the release gate lists, each as its change and path ("added
// orders.txt"), however the row lays them out.
async function releaseFiles(page) {
  const items = gateOf(page, "release").getByRole("list", { name: "Release files" }).getByRole("listitem");
  const out = [];
  for (const text of await items.allTextContents()) {
    const row = text.replace(/\s+/g, "").replace(/Diff$/, "");
    const change = ["added", "changed", "removed"].find((c) => row.startsWith(c));
    out.push(change ? `${change} ${row.slice(change.length)}` : row);
  }
  return out.sort();
}

let failed = false;
const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
try {
  await control("/account/signin", ACCOUNT);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  // The person's Laravel-shaped project: their database, settings and an
  // old build of their own.
  const folder = `${server.workspace}-teamroad`;
  const own = {
    "app.txt": "one\n",
    artisan: "#!/usr/bin/env php\n",
    "settings.txt": "the person's settings\n",
    "database/database.sqlite": "the person's data",
    "build/old.o": "the person's build",
    ".gitignore": "/build/\n",
  };
  for (const [rel, text] of Object.entries(own)) {
    mkdirSync(join(folder, rel, ".."), { recursive: true });
    writeFileSync(join(folder, rel), text);
  }
  const git = (...a) => execFileSync("git", ["-c", "user.name=Road", "-c", "user.email=road@example.invalid", ...a], { cwd: folder, stdio: "pipe" });
  git("init", "-q");
  git("add", "app.txt", "artisan", "settings.txt", ".gitignore");
  git("commit", "-qm", "The project before the team");

  // The worker and QA each leave the framework's caches and logs, a test
  // cache, a link and a build folder behind; QA also overwrites the
  // database with its own test data.
  const leftBehind = (who) =>
    `mkdir -p bootstrap/cache storage/logs build coverage && printf '<?php return [];' > bootstrap/cache/config.php && ` +
    `printf 'ran' > storage/logs/${who}.log && printf 'cache' > .phpunit.result.cache && printf 'o' > build/${who}.o && ` +
    `printf 'c' > coverage/${who}.html && ln -s app.txt ${who}-link.txt`;
  const release = { summary: "Orders, checked by QA", setup: "Open the text files.", verification: [{ task: "qa", passed: true }], limitations: ["No deployment or publication performed."] };
  await control("/gateway/lane", {
    name: "teamroad-coordinator",
    offersTool: "team",
    firstUser: "Plan the teamroad shop",
    replies: [
      teamCall("tr-brief", { action: "save", kind: "brief", id: "app", content: { summary: "Teamroad shop" } }),
      teamCall("tr-design", { action: "save", kind: "design", id: "app", content: { summary: "Calm", prototype_html: "<p>shop</p>" } }),
      say("The design waits for your approval."),
      teamCall("tr-spec", { action: "save", kind: "spec", id: "app", content: { summary: "Spec", acceptance: ["orders"] } }),
      teamCall("tr-orders", { action: "save", kind: "task", id: "orders", content: { summary: "Write the teamroad orders file", acceptance: ["orders.txt"] } }),
      teamCall("tr-qa", { action: "save", kind: "task", id: "qa", content: { summary: "Check the teamroad shop", acceptance: ["checked"], role: "qa", depends_on: ["orders"] } }),
      teamCall("tr-review", { action: "save", kind: "review", id: "app", content: { summary: "Fine", findings: [], blockers: [] } }),
      say("The plan waits for your approval."),
      teamCall("tr-run-orders", { action: "run", id: "orders" }),
      teamCall("tr-run-qa", { action: "run", id: "qa" }),
      teamCall("tr-release", { action: "save", kind: "release", id: "verified-delivery", content: release }),
      say("QA passed. The release waits for you."),
    ],
  });
  // QA's prompt quotes the worker's task, so its lane comes first.
  await control("/gateway/lane", {
    name: "teamroad-qa",
    offersTool: "verify",
    firstUser: "Check the teamroad shop",
    replies: [
      toolCalls(["tr-q1", "write", { path: "tests/orders_test.php", content: "<?php assert(str_contains(file_get_contents('orders.txt'), 'orders'));\n" }]),
      toolCalls(["tr-q2", "bash", { command: `${leftBehind("qa")} && printf 'qa test data' > database/database.sqlite` }]),
      toolCalls(["tr-q3", "verify", { command: "grep -q orders orders.txt", final: true }]),
      report("completed", "orders checked"),
    ],
  });
  await control("/gateway/lane", {
    name: "teamroad-orders",
    offersTool: "verify",
    firstUser: "Write the teamroad orders file",
    replies: [
      toolCalls(["tr-o1", "write", { path: "orders.txt", content: "orders\n" }]),
      toolCalls(["tr-o2", "bash", { command: leftBehind("worker") }]),
      toolCalls(["tr-o3", "verify", { command: "grep -q orders orders.txt", final: true }]),
      report("completed", "orders.txt written"),
    ],
  });

  await openProject(page, folder);
  const idle = () => page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 180_000 });
  const answered = (text) => eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes(text), `the answer "${text}" shows`, 60_000);
  await page.getByRole("button", { name: "Mode", exact: true }).click();
  await page.getByRole("option", { name: "Redoreroru ZOR Idiv (Beta)" }).click();
  await sendPrompt(page, "Plan the teamroad shop with the team");
  await idle();
  await answered("The design waits for your approval.");
  await showTeam(page);
  await approve(page, "design");
  await sendPrompt(page, "Write the plan and the tasks");
  await idle();
  await answered("The plan waits for your approval.");
  await approve(page, "spec");
  await sendPrompt(page, "Build the approved plan");
  await idle();
  await answered("QA passed. The release waits for you.");
  assert(sortedFiles(projectFiles(folder)) === sortedFiles(own), `nothing reaches the project before the release: ${sortedFiles(projectFiles(folder))}`);
  // The worker's and QA's worktrees really hold what they left behind.
  const execution = join(folder, ".halvex/team/execution");
  const worktrees = readdirSync(execution).flatMap((n) => readdirSync(join(execution, n, "workers")).map((w) => join(execution, n, "workers", w)));
  for (const who of ["worker", "qa"]) {
    const left = [`storage/logs/${who}.log`, "bootstrap/cache/config.php", ".phpunit.result.cache", `build/${who}.o`, `coverage/${who}.html`, `${who}-link.txt`];
    const holder = worktrees.find((w) => left.every((rel) => existsSync(join(w, rel))));
    assert(holder && lstatSync(join(holder, `${who}-link.txt`)).isSymbolicLink(), `a worktree holds what the ${who} left behind`);
  }

  // The gate lists exactly the verified changes before it is approved.
  await panelOf(page).getByRole("tab", { name: "Approvals" }).click();
  const verified = ["added orders.txt", "added tests/orders_test.php"];
  await listsVerifiedFiles(page, verified, "the release gate lists the verified files");
  await shot(page, "teamroad-release-files");

  // The program is killed once the copy has renamed its first file into
  // place, with the other one still written beside its destination.
  await control("/team/kill-in-apply", { step: 4 });
  await gateOf(page, "release").getByRole("button", { name: "Approve", exact: true }).click();
  const ended = await server.exited;
  assert(ended.signal === "SIGKILL", `the program ended by ${JSON.stringify(ended)}`);
  const cut = projectFiles(folder);
  const copied = ["orders.txt", "tests/orders_test.php"].filter((f) => f in cut);
  const temporaries = Object.keys(cut).filter((f) => f.includes(".team-apply-"));
  assert(copied.length === 1 && temporaries.length === 1, `the copy was cut in the middle: ${sortedFiles(cut)}`);

  // Started again on the same folders, the window says the release was cut
  // short; approving it again finishes the copy.
  server = await restartServer(opt.server, server);
  await control("/account/signin", ACCOUNT);
  await openProject(page, folder, "Plan the teamroad shop");
  await showTeam(page);
  await eventually(async () => (await panelOf(page).getByRole("status").filter({ hasText: "cut short" }).count()) > 0, "the panel says the release was cut short", 30_000);
  await panelOf(page).getByRole("tab", { name: "Approvals" }).click();
  await listsVerifiedFiles(page, verified, "after the restart the release gate lists the verified files");
  await shot(page, "teamroad-cut-short");
  await approve(page, "release");
  await eventually(async () => (await panelOf(page).getByRole("status").filter({ hasText: "cut short" }).count()) === 0, "the cut-short notice is gone", 30_000);

  const want = { ...own, "orders.txt": "orders\n", "tests/orders_test.php": "<?php assert(str_contains(file_get_contents('orders.txt'), 'orders'));\n" };
  assert(sortedFiles(projectFiles(folder)) === sortedFiles(want), `the project holds ${sortedFiles(projectFiles(folder))}`);
  for (const e of errors) console.log(`page error: ${e}`);
  console.log("ok    team_road_with_a_killed_release_apply");
} catch (e) {
  failed = true;
  console.log(`FAIL  team_road_with_a_killed_release_apply: ${e.stack || e}`);
} finally {
  await context.close().catch(() => {});
  await browser.close();
  server.child.stdin.on("error", () => {});
  server.stop();
  // A program killed and never started again leaves its folder behind.
  const ended = await server.exited;
  if (ended.code !== 0) rmSync(server.root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
