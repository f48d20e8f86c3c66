// Browser tests of the workspace overlay and the agent and team panels,
// signed in to the fake account service, with the fake cloud workspace and
// the fake model gateway behind the program's real handler.
//
//   node workspace.mjs --server <ui_test_server> --out <artefact folder> [--only a,b]
//
// Screenshots of every overlay and panel, light and dark, go to the
// artefact folder.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { args, artifacts, assert, eventually, launch, projectFiles, requireBrowser, runScenarios, say, sendPrompt, sortedFiles, startServer, teamCall, toolCalls } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const shot = artifacts(opt.out ?? "browser-artifacts");
const server = await startServer(opt.server);
const browser = await launch(pw);

const SCHEDULE_FAILED = "Brevon AI could not update this schedule. Refresh and try again.";
const ACCOUNT = { id: "7", accountId: "acct_a" };

async function control(path, body) {
  const res = await fetch(`${server.control}${path}`, { method: "POST", body: JSON.stringify(body ?? {}) });
  assert(res.ok, `${path}: ${res.status} ${await res.text()}`);
}

// The next workspace request whose path ends with `endpoint` is refused.
const refuseNext = (endpoint, status = 422) => control("/account/push", { endpoint, status, body: '{"error":"refused"}' });

async function newPage({ theme = "light", clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, colorScheme: theme });
  // Init scripts run in every frame, the design prototype's too, whose
  // sandbox gives it no storage.
  await context.addInitScript((t) => window === window.top && localStorage.setItem("brevon-theme", t), theme);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const calls = [];
  const errors = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api")) calls.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData(), headers: r.headers() });
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + "/");
  await page.waitForSelector(".app");
  return { page, calls, errors, context };
}

const since = (calls, n, pred) => calls.slice(n).filter(pred);

// Stops the page's clock a moment ahead of its current time (the target must
// still be ahead when the command arrives, which a loaded machine delays).
async function pauseSoon(page) {
  for (const ahead of [2000, 10_000, 60_000]) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (e) {
      if (!/past/i.test(String(e))) throw e;
    }
  }
  throw new Error("the page clock could not be paused");
}

async function openFolder(page, folder = server.workspace) {
  await page.getByRole("button", { name: "Type a folder path" }).click();
  await page.fill("#typed-path", folder);
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await eventually(async () => (await page.textContent(".topbar-title .workspace-path")) === folder, "the workspace opens");
}

async function openOverlay(page, tab) {
  await page.getByRole("button", { name: "Workspace", exact: true }).click();
  await page.waitForSelector(".sheet .tabs");
  await page.getByRole("tab", { name: tab }).click();
}

const notice = (page) => page.locator(".toast").textContent();


// A text file chosen in a file field, as the browser hands it over.
const textFile = (name, text) => ({ name, mimeType: "text/plain", buffer: Buffer.from(text) });

const scenarios = {
  async files_limits_save_and_delete({ page, calls }) {
    await openOverlay(page, "Files");
    const select = page.getByLabel("Cloud project");
    await eventually(async () => (await select.inputValue()) === "p1", "the first cloud project is chosen");
    const picker = page.getByLabel("Add a text file");
    const uploads = () => calls.filter((c) => c.method === "POST" && c.path === "/api/cloud/projects/p1/files").length;
    const refused = [
      [textFile("big.txt", "a".repeat(1_048_577)), "1 MB"],
      [textFile(`${"n".repeat(158)}.md`, "hi"), "160 characters"],
      [{ name: "blob.bin", mimeType: "application/octet-stream", buffer: Buffer.from([0, 1, 2, 3]) }, "Only text files"],
    ];
    for (const [file, why] of refused) {
      await picker.setInputFiles(file);
      await eventually(async () => (await page.locator(".inline-error").textContent()).includes(why), `refused: ${why}`);
    }
    assert(uploads() === 0, "a refused file was uploaded");
    // The largest file that passes, and a name of exactly 160 characters.
    const name = `${"k".repeat(157)}.md`.slice(0, 157) + ".md";
    assert([...name].length === 160, "the name fixture has 160 characters");
    await picker.setInputFiles(textFile(name, "b".repeat(1_048_576 - 1) + "\n"));
    await eventually(() => uploads() === 1, "the file is uploaded");
    await picker.setInputFiles(textFile("notes.md", "first\n"));
    await eventually(async () => (await page.locator(".ws-list li", { hasText: "notes.md" }).count()) === 1, "the file is listed");
    const post = calls.filter((c) => c.method === "POST" && c.path.endsWith("/files")).at(-1);
    assert(post.body === '{"name":"notes.md","content":"first\\n"}', `upload body ${post.body}`);
    assert(post.headers["x-halvex-account"] === "7|acct_a", "the account header goes with cloud calls");

    const row = page.locator(".ws-list li", { hasText: "notes.md" });
    await row.getByRole("button", { name: "Edit" }).click();
    await page.getByLabel("Content").fill("second\n");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await eventually(async () => (await row.textContent()).includes("rev 2"), "the saved revision shows");
    const patch = calls.find((c) => c.method === "PATCH" && /\/files\/[^/]+$/.test(c.path));
    assert(JSON.parse(patch.body).revision === 1 && JSON.parse(patch.body).content === "second\n", `save body ${patch.body}`);
    await shot(page, "workspace-files-light");

    await row.getByRole("button", { name: "Delete" }).click();
    assert(!calls.some((c) => c.method === "DELETE"), "deleted before the confirmation");
    await row.getByRole("button", { name: "Keep" }).click();
    await row.getByRole("button", { name: "Delete" }).click();
    await row.getByRole("button", { name: "Yes, delete" }).click();
    await eventually(async () => (await page.locator(".ws-list li", { hasText: "notes.md" }).count()) === 0, "the file goes");
    const del = calls.filter((c) => c.method === "DELETE");
    assert(del.length === 1 && del[0].body === '{"revision":2}', `delete ${JSON.stringify(del)}`);
  },

  async connections_add_and_toggle_reverted({ page, calls }) {
    await openOverlay(page, "Connections");
    const form = page.getByRole("form", { name: "New connection" });
    await form.getByLabel("Name").fill("Tracker");
    await form.getByLabel("Endpoint").fill("http://tracker.example/mcp");
    await form.getByRole("button", { name: "Add server" }).click();
    await eventually(async () => (await form.locator(".inline-error").textContent()).includes("https://"), "a plain http endpoint is refused");
    assert(!calls.some((c) => c.method === "POST" && c.path.includes("/connections")), "a refused connection was sent");
    await form.getByLabel("Endpoint").fill("https://tracker.example/mcp");
    await form.getByLabel(/Bearer token/).fill("secret-token");
    const created = page.waitForResponse((r) => r.request().method() === "POST" && r.url().includes("/connections"));
    await form.getByRole("button", { name: "Add server" }).click();
    const id = (await (await created).json()).data.id;
    const post = calls.find((c) => c.method === "POST" && c.path === "/api/cloud/projects/p1/connections");
    assert(
      post.body === '{"name":"Tracker","url":"https://tracker.example/mcp","auth_type":"bearer","token":"secret-token","approve_all_tools":true}',
      `connection body ${post.body}`,
    );
    const toggle = page.getByRole("switch", { name: "Enable Tracker" });
    await eventually(async () => (await toggle.getAttribute("aria-checked")) === "true", "the new connection is on");
    await toggle.click();
    await eventually(() => calls.some((c) => c.method === "PATCH" && c.path.endsWith(`/connections/${id}`) && c.body === '{"enabled":false}'), "the switch is sent");
    await eventually(async () => (await toggle.getAttribute("aria-checked")) === "false", "it stays off");
    await refuseNext(`connections/${id}`);
    await toggle.click();
    await eventually(async () => (await notice(page)).length > 0, "the refusal is told");
    assert((await toggle.getAttribute("aria-checked")) === "false", "the refused switch went back");
    await shot(page, "workspace-connections-light");
  },

  async schedules_cloud_toggle_reverted({ page, calls }) {
    await openOverlay(page, "Schedules");
    const form = page.getByRole("form", { name: "New schedule" });
    await form.getByLabel("Name").fill("Nightly check");
    await form.getByRole("button", { name: "Save schedule" }).click();
    await eventually(async () => (await form.locator(".inline-error").textContent()).includes("Open a folder"), "a local schedule needs a folder");
    await form.getByLabel("In the cloud project").check();
    await form.getByRole("button", { name: "Save schedule" }).click();
    await eventually(async () => (await form.locator(".inline-error").textContent()).includes("instructions"), "instructions are required");
    await form.getByLabel("Instructions").fill("Check the build and report.");
    await form.getByLabel("Repeats").selectOption("weekly");
    const created = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/tasks"));
    await form.getByRole("button", { name: "Save schedule" }).click();
    const id = (await (await created).json()).data.id;
    const body = JSON.parse(calls.find((c) => c.method === "POST" && c.path === "/api/cloud/projects/p1/tasks").body);
    assert(body.frequency === "weekly" && body.trigger_type === "schedule" && body.enabled === true && Array.isArray(body.webhook_filters), `task body ${JSON.stringify(body)}`);
    // The first run defaults to an hour from now.
    const ahead = Date.parse(body.starts_at) - Date.now();
    assert(ahead > 55 * 60_000 && ahead < 61 * 60_000, `first run ${body.starts_at}`);
    const row = page.locator('[aria-label="Cloud schedules"] li', { hasText: "Nightly check" });
    await row.getByRole("button", { name: "Pause" }).click();
    await row.getByRole("button", { name: "Resume" }).waitFor();
    await eventually(() => calls.some((c) => c.method === "PATCH" && c.path.endsWith(`/tasks/${id}`) && c.body === '{"enabled":false}'), "pausing is sent");
    await refuseNext(`tasks/${id}`, 409);
    const n = calls.length;
    await row.getByRole("button", { name: "Resume" }).click();
    await eventually(async () => (await notice(page)) === SCHEDULE_FAILED, "the refusal is told");
    await row.getByRole("button", { name: "Resume" }).waitFor();
    assert(since(calls, n, (c) => c.method === "PATCH").length === 1, "one resume was sent");
    await shot(page, "workspace-schedules-light");
  },

  async schedules_local_toggle_reverted({ page, calls }) {
    await openFolder(page);
    await openOverlay(page, "Schedules");
    const form = page.getByRole("form", { name: "New schedule" });
    await form.getByLabel("Name").fill("Morning tidy");
    await form.getByLabel("Instructions").fill("Sort the imports.");
    await form.getByRole("button", { name: "Save schedule" }).click();
    const row = page.locator('[aria-label="Local schedules"] li', { hasText: "Morning tidy" });
    await row.waitFor();
    const body = JSON.parse(calls.find((c) => c.method === "POST" && c.path === "/api/local-tasks").body);
    assert(body.workspace === server.workspace && body.model === "worker" && body.allow_file_writes === false && body.cloud_project_id === "" && body.enabled === true,
      `local task body ${JSON.stringify(body)}`);
    await row.getByRole("button", { name: "Pause" }).click();
    await row.getByRole("button", { name: "Resume" }).waitFor();
    await eventually(() => calls.some((c) => c.method === "PATCH" && /^\/api\/local-tasks\/[^/]+$/.test(c.path) && JSON.parse(c.body).enabled === false), "pausing is sent");
    // The task changes elsewhere: the interface's revision is stale now.
    const id = calls.find((c) => c.method === "PATCH" && c.path.startsWith("/api/local-tasks/")).path.split("/").pop();
    const changed = await page.evaluate(async (id) => {
      const h = { "Content-Type": "application/json", "X-Halvex-Account": "7|acct_a" };
      const list = await (await fetch("/api/local-tasks", { headers: h })).json();
      const t = list.data.find((x) => x.id === id);
      return (await fetch(`/api/local-tasks/${id}`, { method: "PATCH", headers: h, body: JSON.stringify({ enabled: false, revision: t.revision }) })).status;
    }, id);
    assert(changed === 200, `the change elsewhere: ${changed}`);
    await row.getByRole("button", { name: "Resume" }).click();
    await eventually(async () => (await notice(page)) === SCHEDULE_FAILED, "the refusal is told");
    await row.getByRole("button", { name: "Resume" }).waitFor();
  },

  async skills_create_edit_enable_copy_import({ page, calls }) {
    await openOverlay(page, "Skills");
    await page.getByRole("button", { name: "New skill" }).click();
    const editor = page.getByRole("form", { name: "New skill" });
    await editor.getByLabel("Name").fill("Release notes");
    await editor.getByRole("button", { name: "Save skill" }).click();
    await eventually(async () => (await editor.locator(".inline-error").textContent()).includes("description"), "a description is required");
    await editor.getByLabel("Description").fill("Writes release notes");
    await editor.getByLabel("Instructions").fill("  Read the log.\n");
    await editor.getByRole("button", { name: "Save skill" }).click();
    const row = page.locator(".skill-row", { hasText: "Release notes" });
    await row.waitFor();
    const created = calls.find((c) => c.method === "POST" && c.path === "/api/local-skills");
    assert(
      JSON.parse(created.body).document === '---\nname: "Release notes"\ndescription: "Writes release notes"\n---\n\nRead the log.\n',
      `skill document ${created.body}`,
    );

    await row.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("form", { name: "Edit Release notes" });
    await edit.getByLabel("Description").fill("Drafts release notes");
    await edit.getByRole("button", { name: "Save skill" }).click();
    await eventually(async () => (await row.textContent()).includes("Drafts release notes"), "the edit shows");
    const patch = JSON.parse(calls.find((c) => c.method === "PATCH" && c.path.startsWith("/api/local-skills/")).body);
    assert(patch.revision === 1 && patch.description === "Drafts release notes" && patch.body === "Read the log.", `edit body ${JSON.stringify(patch)}`);

    // Personal skills switch through their own route, built-in ones
    // through the library.
    await row.getByRole("switch").click();
    await eventually(() => calls.some((c) => c.method === "PATCH" && c.path === "/api/local-skills/release-notes" && c.body === '{"enabled":false}'), "the personal switch");
    const builtin = page.locator(".skill-row", { hasText: "Built-in" }).first();
    const builtinName = (await builtin.locator("strong").textContent()).trim();
    await builtin.getByRole("switch").click();
    await eventually(() => calls.some((c) => c.method === "PATCH" && c.path.startsWith("/api/skills/library/builtin") && c.body === '{"enabled":false}'), "the built-in switch");
    await builtin.getByRole("button", { name: "Copy" }).click();
    await eventually(() => calls.some((c) => c.method === "POST" && /^\/api\/skills\/library\/builtin[^/]*\/copy$/.test(decodeURIComponent(c.path))), "the copy is asked for");
    await eventually(async () => (await page.locator(".skill-row", { hasText: "Personal" }).filter({ hasText: builtinName }).count()) >= 1, "the copy is listed");
    await shot(page, "workspace-skills-light");

    await page.getByLabel("Import a skill").setInputFiles(textFile("SKILL.md", '---\nname: "Imported"\ndescription: "From a file"\n---\n\nDo it.\n'));
    await eventually(() => calls.some((c) => c.method === "POST" && c.path === "/api/cloud/skills"), "the import is posted");
    const upload = calls.find((c) => c.path === "/api/cloud/skills");
    assert(upload.headers["x-halvex-account"] === "7|acct_a", "the import names the account");
    await eventually(async () => (await (await fetch(`${server.control}/cloud/uploads`)).json()).some((u) => u.includes('name: "Imported"')), "the workspace receives the file");
    await eventually(() => calls.some((c) => c.method === "POST" && c.path === "/api/local-skills-sync"), "a sync follows the import");
  },

  async skills_sync_counts_and_conflict({ page, calls }) {
    await control("/cloud/skill", { name: "Cloud helper", description: "From the account", body: "Help." });
    await openOverlay(page, "Skills");
    const syncs = [];
    page.on("response", async (r) => {
      if (r.request().method() === "POST" && new URL(r.url()).pathname === "/api/local-skills-sync") syncs.push(await r.json().catch(() => null));
    });
    await page.getByRole("button", { name: "Sync", exact: true }).click();
    await eventually(() => syncs.length === 2, "the account and the project are synced");
    const scopes = calls.filter((c) => c.path === "/api/local-skills-sync").map((c) => c.query);
    assert(scopes[0] === "" && scopes[1] === "?project_id=p1", `sync scopes ${scopes}`);
    const sum = { pulled: 0, pushed: 0, deleted: 0, conflicts: 0 };
    for (const r of syncs) for (const k of Object.keys(sum)) sum[k] += r?.data?.[k] ?? 0;
    assert(sum.pulled >= 1, `the cloud skill is pulled: ${JSON.stringify(syncs)}`);
    const want = `Skills synced: ${sum.pulled} pulled, ${sum.pushed} pushed, ${sum.deleted} deleted${sum.conflicts ? `, ${sum.conflicts} conflict${sum.conflicts === 1 ? "" : "s"} to settle` : ""}.`;
    await eventually(async () => (await page.locator(".sheet [role=status]").textContent()) === want, `the counts read ${want}`);
    await page.locator(".skill-row", { hasText: "Cloud helper" }).filter({ hasText: "Personal" }).waitFor();

    // Changed here and in the account: the next sync finds a conflict. Once
    // on this page and settled from the account, once more on a dark one and
    // settled from this device.
    const settle = [["light", "Use the account's", "cloud"], ["dark", "Keep this device's", "mine"]];
    for (const [theme, button, choice] of settle) {
      const at = theme === "light" ? { page, calls } : await newPage({ theme });
      if (theme !== "light") await openOverlay(at.page, "Skills");
      const row = at.page.locator(".skill-row", { hasText: "Cloud helper" }).filter({ hasText: "Personal" });
      await row.getByRole("button", { name: "Edit" }).click();
      const form = at.page.getByRole("form", { name: "Edit Cloud helper" });
      await form.getByLabel("Instructions").fill(`Help here (${theme}).`);
      await form.getByRole("button", { name: "Save skill" }).click();
      await form.waitFor({ state: "detached" });
      await control("/cloud/skill", { name: "Cloud helper", description: "From the account", body: `Help there (${theme}).` });
      await at.page.getByRole("button", { name: "Sync", exact: true }).click();
      const conflict = at.page.getByRole("group", { name: "Conflict of Cloud helper" });
      await conflict.waitFor({ timeout: 20_000 });
      await shot(at.page, `workspace-skill-conflict-${theme}`);
      await conflict.getByRole("button", { name: button }).click();
      await eventually(() => at.calls.some((c) => c.path === "/api/local-skills-sync/resolve"), "the choice is posted");
      const resolve = at.calls.find((c) => c.path === "/api/local-skills-sync/resolve");
      assert(resolve.body === `{"slug":"cloud-helper","choice":"${choice}"}`, `resolve body ${resolve.body}`);
      await conflict.waitFor({ state: "detached", timeout: 20_000 });
      if (theme !== "light") await at.context.close();
    }
  },

  async agents_panel_refresh_stop_and_reload({ page, calls, context }) {
    await context.close();
    const fresh = await newPage({ clock: true });
    ({ page, calls } = fresh);
    await openFolder(page);
    await control("/gateway/chat", [{ text: "Working on it" }, { stall: 120_000 }, { finish: "stop" }, { done: true }]);
    await page.fill("textarea", "Take your time");
    await page.keyboard.press("Enter");
    await eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes("Working on it"), "the turn streams");
    // The clock stops before the panel opens: its first refresh runs at
    // once, and the next is due 2.5 seconds after that one ended.
    await pauseSoon(page);
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.clock.runFor(100);
    const panel = page.locator('aside[aria-label="Agents"]');
    const main = panel.locator(".agents li", { hasText: "Main agent" });
    await main.waitFor({ timeout: 20_000 });
    const lists = () => calls.filter((c) => c.method === "GET" && c.path === "/api/agents").length;
    const n = lists();
    await page.clock.runFor(2400);
    assert(lists() === n, "refreshed before 2.5 s");
    await page.clock.runFor(200);
    await eventually(() => lists() === n + 1, "refreshed at 2.5 s");
    const q = new URLSearchParams(calls.filter((c) => c.path === "/api/agents").at(-1).query);
    assert(q.get("includeEvents") === "false" && q.get("workspace") === server.workspace && q.get("sessionId"), `list query ${q}`);
    await page.clock.resume();
    await main.locator(".agent-row").click();
    await page.locator('section[aria-label="Timeline"] li').first().waitFor();
    assert(calls.some((c) => /^\/api\/agents\/[^/]+\/transcript$/.test(c.path)), "the focused agent's timeline is read");
    await shot(page, "agents-panel-light");

    await main.getByRole("button", { name: "Stop" }).click();
    await eventually(() => calls.find((c) => c.method === "POST" && /^\/api\/agents\/[^/]+\/stop$/.test(c.path)), "the stop is posted");
    const stop = calls.find((c) => /\/stop$/.test(c.path));
    assert(JSON.parse(stop.body).workspace === server.workspace && JSON.parse(stop.body).sessionId === q.get("sessionId"), `stop body ${stop.body}`);
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });

    // The agents stay listed when the conversation comes back from the server.
    await page.reload();
    await page.waitForSelector(".app");
    await page.locator(".chats li .chat", { hasText: "Take your time" }).first().click();
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.locator('aside[aria-label="Agents"] .agents li', { hasText: "Main agent" }).waitFor({ timeout: 20_000 });
    await fresh.context.close();
  },

  // A child agent opens the panel by itself, and the panel keeps it once the
  // conversation comes back from the server, after the turn and after a
  // reopening.
  async agents_panel_opens_for_a_child_and_keeps_it({ page, calls }) {
    await openFolder(page);
    const task = "List the files under src and say what each holds.";
    // The turn's first step delegates; the child's own request takes the
    // second reply, and the turn ends on the third.
    const args = JSON.stringify({ description: "Survey the sources", prompt: task });
    await control("/gateway/chat", [{ tool: { id: "call_task", name: "task", arguments: args } }, { finish: "tool_calls" }, { done: true }]);
    await control("/gateway/chat", [{ text: "src holds app.txt, two lines of text." }, { finish: "stop" }, { done: true }]);
    await control("/gateway/chat", [{ text: "The helper surveyed the sources." }, { finish: "stop" }, { done: true }]);
    const panel = page.locator('aside[aria-label="Agents"]');
    assert((await panel.count()) === 0, "the agents panel is closed before the turn");
    await page.fill("textarea", "Survey the sources with a helper");
    const sent = calls.length;
    await page.keyboard.press("Enter");
    const childRow = panel.locator(".agents li", { hasText: task });
    await childRow.waitFor({ timeout: 20_000 });
    assert((await page.getByRole("button", { name: "Agents panel" }).getAttribute("aria-pressed")) === "true", "the panel opened by itself");
    // From here on the panel must never say the conversation has no agents.
    await page.evaluate(() => {
      window.__noAgents = false;
      new MutationObserver(() => {
        if (document.querySelector('aside[aria-label="Agents"] .empty-note')) window.__noAgents = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    let lists = 0;
    page.on("response", (r) => {
      if (new URL(r.url()).pathname === "/api/agents") lists++;
    });

    // The turn ends and its conversation is read again; two lists answered
    // after that (the first may have been asked before) still hold the child.
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
    await eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes("The helper surveyed the sources."), "the turn's answer shows");
    await eventually(() => since(calls, sent, (c) => c.method === "GET" && /^\/api\/sessions\/[^/]+$/.test(c.path)).length > 0, "the conversation is read again");
    const answered = lists;
    await eventually(() => lists >= answered + 2, "the panel refreshes twice after the reload");
    const listed = async () => (await childRow.count()) === 1 && (await panel.locator(".empty-note, .inline-error").count()) === 0;
    await eventually(listed, "the child is listed after the reload");
    assert((await page.evaluate(() => window.__noAgents)) === false, "the panel said there were no agents");
    await eventually(async () => (await childRow.locator(".chip").textContent()) === "done", "the child shows as done");
    await shot(page, "agents-panel-child-light");

    // Another conversation's agents replace the list; coming back, and on a
    // fresh page, the child is read again.
    const ours = page.locator(".chats li .chat", { hasText: "Survey the sources with a helper" }).first();
    await page.locator(".chats li .chat", { hasText: "Explain the readme" }).first().click();
    await eventually(async () => (await childRow.count()) === 0, "the other conversation's agents show");
    await ours.click();
    await eventually(listed, "the child is listed after switching back");
    await page.reload();
    await page.waitForSelector(".app");
    await ours.click();
    await page.getByRole("button", { name: "Agents panel" }).click();
    await eventually(listed, "the child is listed after reopening");
    assert((await panel.locator(".agents li", { hasText: "Main agent" }).count()) === 1, "the main agent is listed beside the child");
  },

  // The panel opens by itself only when no side panel is open: a team
  // panel the person chose stays while a child agent starts.
  async a_child_leaves_an_open_team_panel_alone({ page }) {
    await openFolder(page);
    const args = JSON.stringify({ description: "Count the sources", prompt: "Count the files under src." });
    await control("/gateway/chat", [{ tool: { id: "call_count", name: "task", arguments: args } }, { finish: "tool_calls" }, { done: true }]);
    await control("/gateway/chat", [{ text: "src holds one file." }, { finish: "stop" }, { done: true }]);
    await control("/gateway/chat", [{ text: "The helper counted one file." }, { finish: "stop" }, { done: true }]);
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.getByRole("tab", { name: "Team" }).click();
    const team = page.locator('aside[aria-label="Team"]');
    await team.waitFor();
    await sendPrompt(page, "Count the sources with a helper");
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
    await eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes("The helper counted one file."), "the turn's answer shows");
    assert((await team.count()) === 1, "the team panel stays open");
    assert((await page.locator('aside[aria-label="Agents"]').count()) === 0, "the agents panel did not take its place");
  },

  async team_turn_shows_its_stage_and_design_approval({ page, calls }) {
    // A project of its own: a team belongs to one conversation, and the
    // other team scenario seeds the shared workspace's.
    const folder = `${server.workspace}-bakery`;
    mkdirSync(folder, { recursive: true });
    await openFolder(page, folder);
    await control("/gateway/lane", {
      name: "bakery",
      offersTool: "team",
      firstUser: "Plan a bakery",
      replies: [
        teamCall("t1", { action: "save", kind: "brief", id: "app", content: { summary: "A bakery" } }),
        teamCall("t2", { action: "save", kind: "design", id: "app", content: { summary: "Warm", prototype_html: "<p>bread</p>" } }),
        // Holds the turn open until it is stopped.
        [{ text: "The design waits for you." }, { stall: 600_000 }, { finish: "stop" }, { done: true }],
      ],
    });
    await page.getByRole("button", { name: "Mode", exact: true }).click();
    await page.getByRole("option", { name: "Redoreroru ZOR Idiv (Beta)" }).click();
    await page.fill("textarea", "Plan a bakery with the team");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".button.stop");
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.getByRole("tab", { name: "Team" }).click();
    const panel = page.locator('aside[aria-label="Team"]');
    // The panel follows the turn's live events: it reads the team by itself
    // only every 30 s while no turn streams.
    await eventually(async () => (await panel.textContent()).includes("awaiting design approval"), "the stage follows the turn", 10_000);
    // At the design stage the plan's later requirements are not shown as
    // blocking, and nothing claims that nothing blocks.
    const overview = panel.locator('section[aria-label="Overview"]');
    const said = await overview.textContent();
    assert(said.includes("The design waits for your approval."), `overview: ${said}`);
    assert(!/nothing is blocking/i.test(said) && !said.includes("review artifact") && (await overview.locator(".blockers").count()) === 0, `overview: ${said}`);
    await shot(page, "team-overview-design-light");
    await overview.getByRole("button", { name: "Review the design" }).click();
    // The design reads as text, its prototype in a frame without scripts.
    await panel.getByRole("button", { name: "Warm" }).first().click();
    const evidence = panel.getByRole("region", { name: "Evidence" });
    const frame = evidence.locator("iframe.prototype");
    await frame.waitFor();
    assert((await frame.getAttribute("sandbox")) === "", "the prototype's frame is sandboxed without exceptions");
    const srcdoc = await frame.getAttribute("srcdoc");
    assert(srcdoc.includes("<p>bread</p>") && srcdoc.startsWith('<meta http-equiv="Content-Security-Policy" content="default-src \'none\''), `srcdoc: ${srcdoc}`);
    await eventually(async () => (await page.frameLocator("iframe.prototype").locator("p").textContent()) === "bread", "the prototype is drawn");
    const read = await evidence.textContent();
    assert(read.includes("Summary") && read.includes("Warm") && !read.includes("{") && !read.includes("&lt;"), `evidence: ${read}`);
    await shot(page, "team-design-prototype-light");
    // The gates after the design wait for it; nothing blocks them.
    const release = panel.locator('section[aria-label="Approvals"] li').filter({ has: page.locator("strong", { hasText: /^release$/ }) });
    assert((await release.locator(".chip").textContent()) === "not yet", `the release gate reads ${await release.locator(".chip").textContent()}`);
    const approve = panel.getByRole("button", { name: "Approve" });
    await approve.waitFor({ timeout: 20_000 });
    assert((await page.locator(".button.stop").count()) === 1, "the turn is still running");
    await shot(page, "team-turn-design-ready-light");
    await approve.click();
    const design = panel.locator("li", { hasText: "design" }).first();
    await eventually(async () => (await design.locator(".chip").textContent()) === "approved", "the design is approved");
    const approved = calls.find((c) => c.method === "POST" && c.path === "/api/team/approve");
    const body = JSON.parse(approved.body);
    assert(body.gate === "design" && body.workspace === folder && body.expected.length === 64, `approve body ${approved.body}`);
    await page.locator(".button.stop").click();
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
  },

  async team_panel_adopt_and_evidence({ page, calls }) {
    await openFolder(page);
    await control("/gateway/chat", [{ text: "Planned." }, { finish: "stop" }, { done: true }]);
    await sendPrompt(page, "Plan the shop as a team");
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
    await control("/team/seed");
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.getByRole("tab", { name: "Team" }).click();
    const panel = page.locator('aside[aria-label="Team"]');
    const confirm = panel.getByRole("button", { name: "Confirm ownership" });
    await confirm.waitFor({ timeout: 20_000 });
    await shot(page, "team-adopt-light");
    await confirm.click();
    await panel.getByRole("tab", { name: "Overview" }).waitFor();
    const adopt = calls.find((c) => c.method === "POST" && c.path.endsWith("/adopt"));
    const body = JSON.parse(adopt.body);
    assert(body.confirmed === true && body.workspace === server.workspace && Number.isInteger(body.expectedRevision) && body.expectedRevision > 0, `adopt body ${adopt.body}`);
    assert((await panel.textContent()).includes("awaiting spec approval"), "the stage shows");
    // The seeded plan has readiness errors: they hold its approval up, and
    // say so in warning colour.
    const overview = panel.locator('section[aria-label="Overview"]');
    assert((await overview.textContent()).includes("The plan needs changes before you can approve it."), `overview: ${await overview.textContent()}`);
    assert((await overview.locator(".blockers li").count()) > 0, "the errors that hold the plan up are listed");
    await panel.getByRole("tab", { name: "Approvals" }).click();
    const evidence = panel.getByRole("button", { name: "Spec" }).first();
    await evidence.click();
    const shown = panel.getByRole("region", { name: "Evidence" });
    await shown.locator("dl.fields").first().waitFor();
    const text = await shown.textContent();
    assert(text.includes("Acceptance") && text.includes("orders list") && !text.includes("{"), `evidence reads as text: ${text}`);
    assert(calls.some((c) => c.path === "/api/team/artifact"), "evidence comes from the artifact route");
    await shot(page, "team-evidence-light");
  },

  // An approved task's worker runs in its own worktree: the team panel,
  // open before the turn, lists it with its steps while it runs, and stops
  // it; the coordinator's turn then ends.
  async team_panel_lists_and_stops_a_running_worker({ page, calls }) {
    const folder = `${server.workspace}-hello`;
    mkdirSync(folder, { recursive: true });
    await openFolder(page, folder);
    await control("/gateway/lane", {
      name: "hello-coordinator",
      offersTool: "team",
      firstUser: "Plan the hello shop",
      replies: [say("Planned."), teamCall("r1", { action: "run", id: "hello" }), say("The worker was stopped.")],
    });
    await control("/gateway/lane", {
      name: "hello-worker",
      offersTool: "verify",
      firstUser: "Write the hello file",
      // The second request holds the worker until it is stopped.
      replies: [toolCalls(["w1", "write", { path: "hello.txt", content: "half\n" }]), [{ stall: 600_000 }, { done: true }]],
    });
    await page.getByRole("button", { name: "Mode", exact: true }).click();
    await page.getByRole("option", { name: "Redoreroru ZOR Idiv (Beta)" }).click();
    await sendPrompt(page, "Plan the hello shop with the team");
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
    await control("/team/approved", { folder });

    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.getByRole("tab", { name: "Team" }).click();
    const panel = page.locator('aside[aria-label="Team"]');
    await panel.getByRole("tab", { name: "Workers" }).click();
    await sendPrompt(page, "Run the hello task");
    const worker = panel.locator('section[aria-label="Workers"] li', { hasText: "hello" });
    // The worker's second step is the one that waits.
    await eventually(async () => (await worker.locator(".chip").textContent()) === "running" && /^2\/\d+$/.test(await worker.locator(".muted.small").first().textContent()), "the running worker shows its steps", 30_000);
    assert((await page.locator(".button.stop").count()) === 1, "the turn is still running");
    assert((await page.locator('aside[aria-label="Agents"]').count()) === 0, "the team panel stays open");
    await shot(page, "team-worker-running-light");

    await worker.getByRole("button", { name: "Stop" }).click();
    await eventually(() => calls.find((c) => c.method === "POST" && /^\/api\/team\/workers\/[^/]+\/stop$/.test(c.path)), "the stop is posted");
    const stop = JSON.parse(calls.find((c) => /^\/api\/team\/workers\//.test(c.path)).body);
    assert(stop.workspace === folder && stop.sessionId, `stop body ${JSON.stringify(stop)}`);
    await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
    await eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes("The worker was stopped."), "the coordinator's answer shows");
    await eventually(async () => (await worker.locator(".chip").textContent()) === "stopped", "the worker shows as stopped");
    assert((await worker.getByRole("button", { name: "Stop" }).count()) === 0, "a stopped worker offers no stop");
  },

  // The whole road of a team from the window: the coordinator saves the
  // design and then the plan, each approved by the panel's button; it runs
  // the two independent tasks, then QA, which fails; it repairs the task
  // from QA's findings and runs QA again, which passes, and saves the
  // release; the panel's release approval copies exactly the verified
  // changes into the project.
  async team_road_from_plan_to_applied_release({ page, calls }) {
    const folder = `${server.workspace}-road`;
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "app.txt"), "one\n");
    const git = (...a) => execFileSync("git", ["-c", "user.name=Road", "-c", "user.email=road@example.invalid", ...a], { cwd: folder, stdio: "pipe" });
    git("init", "-q");
    git("add", "app.txt");
    git("commit", "-qm", "The project before the team");
    await openFolder(page, folder);

    const report = (outcome, summary) => say(JSON.stringify({ outcome, summary, blockers: [] }));
    // A worker's attempt: it writes a file, runs its final check and reports.
    const writeAndVerify = (tag, path, content, check) => [
      toolCalls([`${tag}-w`, "write", { path, content }]),
      toolCalls([`${tag}-v`, "verify", { command: check, final: true }]),
      report("completed", `${path} written`),
    ];
    const release = { summary: "Orders and pages, checked by QA", setup: "Open the text files.", verification: [{ task: "qa", passed: true }], limitations: ["No deployment or publication performed."] };
    // One conversation: the lane's step is the number of assistant
    // messages so far, counted across the three turns.
    await control("/gateway/lane", {
      name: "road-coordinator",
      offersTool: "team",
      firstUser: "Plan the road shop",
      replies: [
        teamCall("road-brief", { action: "save", kind: "brief", id: "app", content: { summary: "Road shop" } }),
        teamCall("road-design", { action: "save", kind: "design", id: "app", content: { summary: "Calm", prototype_html: "<p>road shop</p>" } }),
        say("The design waits for your approval."),
        teamCall("road-spec", { action: "save", kind: "spec", id: "app", content: { summary: "Spec", acceptance: ["orders and pages"] } }),
        teamCall("road-orders", { action: "save", kind: "task", id: "orders", content: { summary: "Write the road orders file", acceptance: ["orders.txt"] } }),
        teamCall("road-pages", { action: "save", kind: "task", id: "pages", content: { summary: "Write the road pages file", acceptance: ["pages.txt"] } }),
        teamCall("road-qa", { action: "save", kind: "task", id: "qa", content: { summary: "Check the road shop", acceptance: ["checked"], role: "qa", depends_on: ["orders", "pages"] } }),
        teamCall("road-review", { action: "save", kind: "review", id: "app", content: { summary: "Fine", findings: [], blockers: [] } }),
        say("The plan waits for your approval."),
        // The two independent tasks in one answer, as a model runs them.
        toolCalls(["road-run-orders", "team", { action: "run", id: "orders" }], ["road-run-pages", "team", { action: "run", id: "pages" }]),
        teamCall("road-run-qa-1", { action: "run", id: "qa" }),
        teamCall("road-repair", { action: "repair", id: "orders", qa_id: "qa" }),
        teamCall("road-run-qa-2", { action: "run", id: "qa" }),
        teamCall("road-release", { action: "save", kind: "release", id: "verified-delivery", content: release }),
        say("Repaired the orders total; QA passed. The release waits for you."),
      ],
    });
    // Lanes are tried in order: the repair's prompt quotes QA's finding and
    // the task, QA's prompts carry the workers' task texts, so the more
    // particular prompt's lane comes first.
    await control("/gateway/lane", { name: "road-orders-repair", offersTool: "verify", firstUser: "Repair the in-scope defects", replies: writeAndVerify("road-o2", "orders.txt", "orders total\n", "grep -q total orders.txt") });
    await control("/gateway/lane", {
      name: "road-qa-again",
      offersTool: "verify",
      firstUser: "orders.txt has no road total",
      replies: [toolCalls(["road-q3", "verify", { command: "grep -q total orders.txt", final: true }]), report("completed", "orders and pages checked")],
    });
    await control("/gateway/lane", {
      name: "road-qa",
      offersTool: "verify",
      firstUser: "Check the road shop",
      replies: [
        toolCalls(["road-q1", "write", { path: "tests/orders_test.py", content: "assert 'total' in open('orders.txt').read()\n" }]),
        toolCalls(["road-q2", "verify", { command: "grep -q total orders.txt", final: true }]),
        report("blocked", "orders.txt has no road total"),
      ],
    });
    await control("/gateway/lane", { name: "road-orders", offersTool: "verify", firstUser: "Write the road orders file", replies: writeAndVerify("road-o1", "orders.txt", "orders\n", "grep -q orders orders.txt") });
    await control("/gateway/lane", { name: "road-pages", offersTool: "verify", firstUser: "Write the road pages file", replies: writeAndVerify("road-p1", "pages.txt", "pages\n", "grep -q pages pages.txt") });

    const idle = () => page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 180_000 });
    const answered = (text) => eventually(async () => (await page.locator(".msg.assistant").last().textContent()).includes(text), `the answer "${text}" shows`);
    const panel = page.locator('aside[aria-label="Team"]');
    const gate = (name) => panel.locator('section[aria-label="Approvals"] li').filter({ has: page.locator("strong", { hasText: new RegExp(`^${name}$`) }) });
    // The approval names the fingerprint the panel shows: the panel must
    // show the gate's last contract first, or the approval is refused as
    // stale (as it should be).
    const approve = async (name, last) => {
      await panel.getByRole("tab", { name: "Approvals" }).click();
      await gate(name).getByRole("button", { name: last }).waitFor({ timeout: 30_000 });
      await gate(name).getByRole("button", { name: "Approve" }).click({ timeout: 30_000 });
      await eventually(async () => (await gate(name).locator(".chip").first().textContent()) === "approved", `the ${name} gate is approved`, 30_000);
    };

    await page.getByRole("button", { name: "Mode", exact: true }).click();
    await page.getByRole("option", { name: "Redoreroru ZOR Idiv (Beta)" }).click();
    await sendPrompt(page, "Plan the road shop with the team");
    await idle();
    await answered("The design waits for your approval.");
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.getByRole("tab", { name: "Team" }).click();
    await approve("design", "Calm");

    await sendPrompt(page, "Write the plan and the tasks");
    await idle();
    await answered("The plan waits for your approval.");
    await approve("spec", "Fine");

    await sendPrompt(page, "Build the approved plan");
    await idle();
    await answered("Repaired the orders total; QA passed.");
    // QA's first run shows as failed, the repair and QA's second run as done.
    const tool = (id) => page.locator(`.tool[data-call-id="${id}"]`);
    for (const [id, status] of [["road-run-orders", "done"], ["road-run-pages", "done"], ["road-run-qa-1", "error"], ["road-repair", "done"], ["road-run-qa-2", "done"], ["road-release", "done"]]) {
      assert(((await tool(id).getAttribute("class")) ?? "").includes(`tool-${status}`), `${id} shows as ${status}: ${await tool(id).getAttribute("class")}`);
    }
    await panel.getByRole("tab", { name: "Workers" }).click();
    for (const task of ["orders", "pages", "qa"]) {
      const row = panel.locator('section[aria-label="Workers"] li').filter({ has: page.locator("strong", { hasText: new RegExp(`^${task}$`) }) });
      await eventually(async () => (await row.locator(".chip").textContent()) === "done", `the ${task} worker is done`);
    }
    assert(!readdirSync(folder).includes("orders.txt"), "nothing reaches the project before the release");
    // Reports read as text: outcome, summary, checks with their outcome.
    const workers = panel.locator('section[aria-label="Workers"]');
    const ordersRow = workers.locator("li").filter({ has: page.locator("strong", { hasText: /^orders$/ }) });
    await eventually(async () => (await ordersRow.textContent()).includes("Completed orders.txt written"), "the orders worker's report reads as text");
    assert((await ordersRow.locator(".checks li").count()) >= 1 && (await ordersRow.locator(".checks").textContent()).includes("passedgrep -q total orders.txt"), `checks: ${await ordersRow.textContent()}`);
    assert(!(await workers.textContent()).includes('"outcome"'), "no raw report JSON");
    await shot(page, "team-road-workers-light");
    await panel.getByRole("tab", { name: "Quality" }).click();
    const quality = panel.locator('section[aria-label="Quality review"]');
    await quality.locator("li").first().waitFor();
    const qa = await quality.textContent();
    assert(qa.includes("orders and pages checked") && qa.includes("passed") && !qa.includes('"outcome"'), `quality: ${qa}`);
    for (const p of await quality.locator("p").allTextContents()) assert(!p.trim().endsWith(":"), `stray colon: ${p}`);
    await shot(page, "team-road-quality-light");
    // The activity reads who did what, in time order.
    await panel.getByRole("tab", { name: "Activity" }).click();
    const activity = panel.locator('section[aria-label="Activity"] ol.timeline li');
    await activity.first().waitFor();
    const lines = await activity.allTextContents();
    assert(lines.some((l) => l.startsWith("Coordinator saved the design: Calm")), `activity: ${lines.join(" | ")}`);
    assert(!lines.some((l) => l.includes("team/")), `raw event types: ${lines.join(" | ")}`);
    await shot(page, "team-road-activity-light");
    // Owners are chosen only where there is a choice, under a label.
    await panel.getByRole("tab", { name: "Tasks" }).click();
    for (const sel of await panel.locator('section[aria-label="Tasks"] select').all()) {
      assert((await sel.evaluate((e) => e.labels.length)) > 0 && (await sel.locator("option").count()) > 1, "an owner list has a label and a choice");
    }
    await panel.getByRole("tab", { name: "Workers" }).click();
    await shot(page, "team-road-release-ready-light");

    await panel.getByRole("tab", { name: "Approvals" }).click();
    await approve("release", release.summary);
    await panel.getByRole("tab", { name: "Overview" }).click();
    await eventually(async () => (await panel.textContent()).includes("Stage complete"), "the team is complete");
    const gates = calls.filter((c) => c.method === "POST" && c.path === "/api/team/approve").map((c) => JSON.parse(c.body).gate);
    assert(JSON.stringify(gates) === JSON.stringify(["design", "spec", "release"]), `approvals posted: ${gates}`);

    // Exactly the verified changes reached the project; its own file stayed.
    const files = projectFiles(folder);
    const want = { "app.txt": "one\n", "orders.txt": "orders total\n", "pages.txt": "pages\n", "tests/orders_test.py": "assert 'total' in open('orders.txt').read()\n" };
    assert(sortedFiles(files) === sortedFiles(want), `the project holds ${sortedFiles(files)}`);
  },

  async screens_in_both_themes() {
    for (const theme of ["light", "dark"]) {
      const { page, context } = await newPage({ theme });
      await openOverlay(page, "Files");
      for (const tab of ["Files", "Connections", "Schedules", "Skills"]) {
        await page.getByRole("tab", { name: tab }).click();
        await page.locator(`.sheet section[aria-label="${tab}"] .ws-list li`).first().waitFor({ timeout: 20_000 });
        await shot(page, `overlay-${tab.toLowerCase()}-${theme}`);
      }
      await page.keyboard.press("Escape");
      await page.locator(".chats li .chat", { hasText: "Take your time" }).first().click();
      await page.getByRole("button", { name: "Agents panel" }).click();
      await page.locator('aside[aria-label="Agents"] .agents li').first().waitFor({ timeout: 20_000 });
      await shot(page, `panel-agents-${theme}`);
      await page.locator(".chats li .chat", { hasText: "Plan the shop" }).first().click();
      await page.getByRole("tab", { name: "Team" }).click();
      await page.locator('aside[aria-label="Team"] [role="tab"]', { hasText: "Overview" }).waitFor({ timeout: 20_000 });
      await shot(page, `panel-team-${theme}`);
      await context.close();
    }
  },
};

await control("/account/signin", ACCOUNT);
let current;
const failed = await runScenarios(scenarios, {
  only: opt.only,
  setup: async () => {
    if (current) await current.context.close().catch(() => {});
    current = await newPage();
    return current;
  },
});
if (current) {
  for (const e of current.errors) console.log(`page error: ${e}`);
  await current.context.close().catch(() => {});
}
await browser.close();
server.stop();
process.exit(failed.length ? 1 : 0);
