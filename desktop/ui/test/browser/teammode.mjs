// Team mode from an empty project to an applied release, as a person new to
// it meets it: what the mode says it does, what the empty conversation and
// the composer suggest, what each team call did, where the workers' changes
// are, and what to ask after each approval. The model is the fake gateway's
// scripted lanes behind the program's real handler.
//
//   node teammode.mjs --server <ui_test_server> --out <artefact folder>
//
// Every stage leaves a screenshot in the light and the dark theme in the
// artefact folder, named "teammode-<stage>-<theme>.png".
import { mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { args, artifacts, assert, eventually, launch, requireBrowser, sendPrompt, startServer } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const shoot = artifacts(opt.out ?? "browser-artifacts");
const server = await startServer(opt.server);
const browser = await launch(pw);

async function control(path, body) {
  const res = await fetch(`${server.control}${path}`, { method: "POST", body: JSON.stringify(body ?? {}) });
  assert(res.ok, `${path}: ${res.status} ${await res.text()}`);
}

const toolCalls = (...list) => [...list.map(([id, name, a]) => ({ tool: { id, name, arguments: JSON.stringify(a) } })), { finish: "tool_calls" }, { done: true }];
const say = (text) => [{ text }, { finish: "stop" }, { done: true }];
const teamCall = (id, a) => toolCalls([id, "team", a]);
const report = (outcome, summary) => say(JSON.stringify({ outcome, summary, blockers: [] }));
// A worker's attempt: it writes a file, runs its final check and reports.
const writeAndVerify = (tag, path, content, check) => [
  toolCalls([`${tag}-w`, "write", { path, content }]),
  toolCalls([`${tag}-v`, "verify", { command: check, final: true }]),
  report("completed", `${path} written`),
];

const PROTOTYPE = "<main><h1>Corner shop</h1><ul><li>Bread <b>2.10</b></li><li>Milk <b>0.95</b></li></ul><p>Total &amp; checkout</p></main>";
const RELEASE = { summary: "Orders and pages, checked by QA", setup: "Open the text files.", verification: [{ task: "qa", passed: true }], limitations: ["No deployment or publication performed."] };

async function scriptTheTeam() {
  // One conversation: the lane's step is the number of assistant messages
  // so far, counted across the three turns.
  await control("/gateway/lane", {
    name: "shop-coordinator",
    offersTool: "team",
    firstUser: "A small shop",
    replies: [
      teamCall("c-status", { action: "status" }),
      teamCall("c-brief", { action: "save", kind: "brief", id: "app", content: { summary: "A corner shop's orders and pages" } }),
      teamCall("c-design", { action: "save", kind: "design", id: "app", content: { summary: "Calm lists, one accent", prototype_html: PROTOTYPE } }),
      say("The design waits for your approval."),
      teamCall("c-spec", { action: "save", kind: "spec", id: "app", content: { summary: "Orders and pages", acceptance: ["orders and pages"] } }),
      teamCall("c-orders", { action: "save", kind: "task", id: "orders", content: { summary: "Write the shop orders file", acceptance: ["orders.txt"] } }),
      teamCall("c-pages", { action: "save", kind: "task", id: "pages", content: { summary: "Write the shop pages file", acceptance: ["pages.txt"] } }),
      teamCall("c-qa", { action: "save", kind: "task", id: "qa", content: { summary: "Check the corner shop", acceptance: ["checked"], role: "qa", depends_on: ["orders", "pages"] } }),
      teamCall("c-review", { action: "save", kind: "review", id: "app", content: { summary: "Fine", findings: [], blockers: [] } }),
      say("The plan waits for your approval."),
      toolCalls(["c-run-orders", "team", { action: "run", id: "orders" }], ["c-run-pages", "team", { action: "run", id: "pages" }]),
      teamCall("c-run-qa-1", { action: "run", id: "qa" }),
      teamCall("c-repair", { action: "repair", id: "orders", qa_id: "qa" }),
      teamCall("c-run-qa-2", { action: "run", id: "qa" }),
      teamCall("c-release", { action: "save", kind: "release", id: "verified-delivery", content: RELEASE }),
      say("Repaired the orders total; QA passed. The release waits for you."),
    ],
  });
  // Lanes are tried in order: the repair's prompt quotes QA's finding and
  // the task, QA's prompts carry the workers' task texts, so the more
  // particular prompt's lane comes first.
  await control("/gateway/lane", { name: "shop-orders-repair", offersTool: "verify", firstUser: "Repair the in-scope defects", replies: writeAndVerify("o2", "orders.txt", "orders total\n", "grep -q total orders.txt") });
  await control("/gateway/lane", {
    name: "shop-qa-again",
    offersTool: "verify",
    firstUser: "orders.txt has no shop total",
    replies: [toolCalls(["q3", "verify", { command: "grep -q total orders.txt", final: true }]), report("completed", "orders and pages checked")],
  });
  await control("/gateway/lane", {
    name: "shop-qa",
    offersTool: "verify",
    firstUser: "Check the corner shop",
    replies: [
      toolCalls(["q1", "write", { path: "tests/orders_test.py", content: "assert 'total' in open('orders.txt').read()\n" }]),
      toolCalls(["q2", "verify", { command: "grep -q total orders.txt", final: true }]),
      report("blocked", "orders.txt has no shop total"),
    ],
  });
  await control("/gateway/lane", { name: "shop-orders", offersTool: "verify", firstUser: "Write the shop orders file", replies: writeAndVerify("o1", "orders.txt", "orders\n", "grep -q orders orders.txt") });
  await control("/gateway/lane", { name: "shop-pages", offersTool: "verify", firstUser: "Write the shop pages file", replies: writeAndVerify("p1", "pages.txt", "pages\n", "grep -q pages pages.txt") });
}

const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, colorScheme: "light" });
// Init scripts run in every frame, the design prototype's too, whose
// sandbox gives it no storage.
await context.addInitScript(() => {
  if (window !== window.top) return;
  if (!localStorage.getItem("brevon-theme")) localStorage.setItem("brevon-theme", "light");
});
const page = await context.newPage();
const errors = [];
const calls = [];
page.on("pageerror", (e) => errors.push(String(e)));
page.on("request", (r) => {
  const u = new URL(r.url());
  if (u.pathname.startsWith("/api")) calls.push({ method: r.method(), path: u.pathname, body: r.postData() });
});

const shots = [];
// The stage as it is now, in both themes; the page goes back to the light
// theme after.
// `prepare` sets the stage again after the theme's button was clicked (an
// open menu closes at a click elsewhere).
async function stage(name, prepare = async () => {}) {
  for (const theme of ["light", "dark"]) {
    if ((await page.getAttribute("html", "data-theme")) !== theme) {
      await page.getByRole("button", { name: `Use the ${theme} theme` }).click();
      await eventually(async () => (await page.getAttribute("html", "data-theme")) === theme, `the ${theme} theme shows`);
      await prepare();
    }
    const file = `teammode-${name}-${theme}`;
    await shoot(page, file);
    shots.push(`${file}.png`);
  }
  await page.getByRole("button", { name: "Use the light theme" }).click();
  await eventually(async () => (await page.getAttribute("html", "data-theme")) === "light", "the light theme shows again");
}

const placeholder = () => page.getAttribute("textarea", "placeholder");
const nextNote = () => page.locator(".msg-next");
const idle = () => page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 180_000 });
const answered = (text) => eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes(text), `the answer "${text}" shows`);
const panel = page.locator('aside[aria-label="Team"]');
const gate = (name) => panel.locator('section[aria-label="Approvals"] li').filter({ has: page.locator("strong", { hasText: new RegExp(`^${name}$`) }) });
const approve = async (name) => {
  await panel.getByRole("tab", { name: "Approvals" }).click();
  await gate(name).getByRole("button", { name: "Approve" }).click({ timeout: 30_000 });
  await eventually(async () => (await gate(name).locator(".chip").first().textContent()) === "approved", `the ${name} gate is approved`, 30_000);
};
const panelTab = async (name) => {
  await panel.getByRole("tab", { name }).click();
  await panel.locator(`section[aria-label="${name === "Quality" ? "Quality review" : name}"]`).waitFor({ timeout: 20_000 });
};
const toolArg = (id) => page.locator(`.tool[data-call-id="${id}"] .tool-arg`).textContent();

let failed = false;
try {
  // An empty folder: no files, no repository.
  const folder = `${server.workspace}-shop`;
  mkdirSync(folder, { recursive: true });
  await page.goto(server.url + "/");
  await page.waitForSelector(".app");
  await page.getByRole("button", { name: "Type a folder path" }).click();
  await page.fill("#typed-path", folder);
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await eventually(async () => (await page.textContent(".topbar-title .workspace-path")) === folder, "the workspace opens");
  await scriptTheTeam();

  // The mode menu says what each mode does, team mode included.
  await page.getByRole("button", { name: "Mode", exact: true }).click();
  const teamOption = page.getByRole("option", { name: "Redoreroru ZOR Idiv (Beta)" });
  const description = await teamOption.locator(".menu-desc").textContent();
  assert(/worktrees/.test(description) && /approve the release/.test(description), `the team mode's description: ${description}`);
  assert((await page.locator(".menu-list .menu-desc").count()) === 4, "every mode has a description");
  await teamOption.hover();
  await stage("01-mode-menu", async () => {
    await page.getByRole("button", { name: "Mode", exact: true }).click();
    await teamOption.hover();
  });
  await page.getByRole("button", { name: "Mode", exact: true }).click();
  await teamOption.click();

  // The empty conversation and the composer speak of the team.
  await eventually(async () => /with the team/.test(await page.locator(".empty-state h1").textContent()), "the team's welcome shows");
  assert(/approve the release/.test(await page.locator(".empty-state").textContent()), "the welcome says when the project changes");
  assert(/team/.test(await placeholder()), `team mode's placeholder: ${await placeholder()}`);
  await stage("02-welcome");

  // First turn: brief and design; the design waits.
  await sendPrompt(page, "A small shop: orders and pages, for the people who run it");
  await idle();
  await answered("The design waits for your approval.");
  for (const [id, want] of [["c-status", "status"], ["c-brief", "save brief"], ["c-design", "save design"]]) {
    assert((await toolArg(id)) === want, `${id} reads "${await toolArg(id)}", not "${want}"`);
  }
  await page.getByRole("button", { name: "Agents panel" }).click();
  await page.getByRole("tab", { name: "Team" }).click();
  await panelTab("Overview");
  await stage("03-design-waiting-overview");
  await panelTab("Approvals");
  await gate("design").getByRole("button", { name: "Calm lists, one accent", exact: true }).click();
  await eventually(async () => (await panel.locator('[aria-label="Evidence"]').textContent()).includes("Calm lists"), "the design shows");
  await stage("04-design-to-approve");

  // Approved: the conversation and the composer say what to ask next.
  await approve("design");
  await eventually(async () => /plan and the tasks/.test(await nextNote().textContent()), "the next ask after the design shows");
  assert(/plan and the tasks/.test(await placeholder()), `placeholder after the design: ${await placeholder()}`);
  await stage("05-design-approved");

  await sendPrompt(page, "Write the plan and the tasks");
  assert((await nextNote().count()) === 0, "the next ask goes once it is asked");
  await idle();
  await answered("The plan waits for your approval.");
  for (const [id, want] of [["c-spec", "save spec"], ["c-orders", "save task orders"], ["c-qa", "save task qa"], ["c-review", "save review"]]) {
    assert((await toolArg(id)) === want, `${id} reads "${await toolArg(id)}", not "${want}"`);
  }
  await panelTab("Tasks");
  await stage("06-plan-tasks");
  await panelTab("Approvals");
  await gate("spec").getByRole("button", { name: "Orders and pages", exact: true }).click();
  await eventually(async () => (await panel.locator('[aria-label="Evidence"]').textContent()).includes("Orders and pages"), "the plan shows");
  await stage("07-plan-to-approve");
  await approve("spec");
  await eventually(async () => /ask the team to build/i.test(await nextNote().textContent()), "the next ask after the plan shows");
  assert(/build/.test(await placeholder()), `placeholder after the plan: ${await placeholder()}`);
  await stage("08-plan-approved");

  await sendPrompt(page, "Build the approved plan");
  await idle();
  await answered("Repaired the orders total; QA passed.");
  for (const [id, want] of [["c-run-orders", "run orders"], ["c-run-pages", "run pages"], ["c-run-qa-1", "run qa"], ["c-repair", "repair orders from QA qa"], ["c-release", "save release"]]) {
    assert((await toolArg(id)) === want, `${id} reads "${await toolArg(id)}", not "${want}"`);
  }
  assert(!readdirSync(folder).includes("orders.txt"), "nothing reaches the project before the release");
  // The workers' changes show as their worktrees', not as the project's.
  const built = page.locator(".msg.assistant").last();
  // Once the turn's saved copy has replaced the streamed one, the workers'
  // write rows show too, each naming its worktree.
  const writeRows = built.locator('.tool:has(.tool-name:text-is("write"))');
  await eventually(async () => (await writeRows.count()) >= 4, "the saved turn shows the workers' write rows");
  const worktrees = await built.locator(".diff").evaluateAll((ds) => ds.map((d) => `${d.dataset.worktree ?? "project"}:${d.querySelector(".diff-where")?.textContent ?? ""}`));
  assert(worktrees.length >= 4, `the workers' diffs show: ${worktrees}`);
  for (const w of worktrees) assert(/^(orders|pages|qa):In the worktree of task \1, not in the project/.test(w), `a worker's diff reads as the project's: ${w}`);
  assert(new Set(worktrees.map((w) => w.split(":")[0])).size === 3, `each worker's worktree is named: ${worktrees}`);
  assert((await writeRows.count()) === (await built.locator(".tool.in-worktree").count()), "every worker's write row names its worktree");
  await eventually(async () => (await page.locator(".msg.assistant").last().locator(".diff").first().scrollIntoViewIfNeeded(), true), "the first diff is in view");
  await stage("09-built-chat");
  for (const tab of ["Workers", "Quality", "Activity", "Overview"]) {
    await panelTab(tab);
    await stage(`10-built-${tab.toLowerCase()}`);
  }

  await panelTab("Approvals");
  await gate("release").getByRole("button", { name: RELEASE.summary }).waitFor({ timeout: 30_000 });
  await stage("11-release-to-approve");
  await approve("release");
  await eventually(async () => /in the project/.test(await nextNote().textContent()), "the next ask after the release shows");
  await panelTab("Overview");
  await eventually(async () => (await panel.textContent()).includes("Stage complete"), "the team is complete");
  await stage("12-release-applied");

  const gates = calls.filter((c) => c.method === "POST" && c.path === "/api/team/approve").map((c) => JSON.parse(c.body).gate);
  assert(JSON.stringify(gates) === JSON.stringify(["design", "spec", "release"]), `approvals posted: ${gates}`);
  // The verified changes reached the empty project, and nothing else.
  const files = {};
  const walk = (dir) => {
    for (const e of readdirSync(join(folder, dir), { withFileTypes: true })) {
      const rel = dir ? `${dir}/${e.name}` : e.name;
      if (rel === ".git" || rel === ".halvex") continue;
      if (e.isDirectory()) walk(rel);
      else files[rel] = readFileSync(join(folder, rel), "utf8");
    }
  };
  walk("");
  const want = { "orders.txt": "orders total\n", "pages.txt": "pages\n", "tests/orders_test.py": "assert 'total' in open('orders.txt').read()\n" };
  const sorted = (o) => JSON.stringify(Object.keys(o).sort().map((k) => [k, o[k]]));
  assert(sorted(files) === sorted(want), `the project holds ${sorted(files)}`);
  assert(errors.length === 0, `page errors: ${errors.join("; ")}`);
  console.log(`ok    team_mode_from_an_empty_project_to_an_applied_release`);
  for (const s of shots) console.log(`shot  ${s}`);
} catch (e) {
  failed = true;
  console.log(`FAIL  team_mode_from_an_empty_project_to_an_applied_release: ${e.stack || e}`);
  await shoot(page, "teammode-failure").catch(() => {});
  for (const e2 of errors) console.log(`page error: ${e2}`);
} finally {
  await context.close().catch(() => {});
  await browser.close();
  server.stop();
}
process.exit(failed ? 1 : 0);
