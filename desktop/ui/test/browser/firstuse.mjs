// Browser tests of what a new user meets, signed out, against the program's
// real handler with the fake model gateway behind it: the first start of an
// unconfigured program, Settings and where its values come from, an answer
// the model server cut off, approvals of file writes, local schedules and a
// restart. Each scenario has a server of its own.
//
//   node firstuse.mjs --server <ui_test_server> --out <artefact folder> [--only a,b]
import { args, artifacts, assert, eventually, launch, requireBrowser, runScenarios, sendPrompt, withOwnServer } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const shot = artifacts(opt.out ?? "browser-artifacts");
const browser = await launch(pw);

// Failed requests are retried with growing pauses before the turn gives up.
const TURN_END = 60_000;

async function control(server, path, body) {
  const res = await fetch(`${server.control}${path}`, { method: body === undefined ? "GET" : "POST", body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  assert(res.ok, `${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

const gateway = (server, steps) => control(server, "/gateway/chat", steps);

// `model`: the composer's model as the person chose it earlier (the fake
// gateway lists the built-in names, not the configured one).
// `clock`: the page's timers run on a clock the test can move on.
async function newPage(server, { theme = "light", context, model, clock = false } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport: { width: 1240, height: 820 }, colorScheme: theme }));
  if (!context) {
    await ctx.addInitScript(
      ([t, m]) => {
        if (!localStorage.getItem("brevon-theme")) localStorage.setItem("brevon-theme", t);
        if (m && !localStorage.getItem("brevon-model")) localStorage.setItem("brevon-model", m);
      },
      [theme, model],
    );
  }
  const page = await ctx.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + "/");
  await page.waitForSelector(".app");
  return { page, context: ctx, errors };
}

async function openFolder(page, folder) {
  await page.getByRole("button", { name: "Type a folder path" }).click();
  await page.fill("#typed-path", folder);
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await eventually(async () => (await page.textContent(".topbar-title .workspace-path")) === folder, "the workspace opens");
}

async function openSchedules(page) {
  await page.getByRole("button", { name: "Workspace", exact: true }).click();
  await page.waitForSelector(".sheet .tabs");
  await page.getByRole("tab", { name: "Schedules" }).click();
}

async function saveSchedule(page, name, prompt) {
  const form = page.getByRole("form", { name: "New schedule" });
  await form.getByLabel("Name").fill(name);
  await form.getByLabel("Instructions").fill(prompt);
  const saved = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/local-tasks");
  await form.getByRole("button", { name: "Save schedule" }).click();
  const res = await saved;
  assert(res.ok(), `saving the schedule: ${res.status()} ${await res.text()}`);
}

const waitIdle = (page) => page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: TURN_END });
const lastAssistant = (page) => page.locator(".msg.assistant").last();

// Each scenario gets a server of its own (with `extra` arguments and
// environment) and closes what it opened.
const withServer = (fn, options) => () => withOwnServer(opt.server, fn, options);

const scenarios = {
  // With nothing configured and nobody signed in, the window offers its
  // setup at once; "Later" closes it, and Settings stays one click away.
  first_start_offers_the_setup: withServer(
    async (server, opened) => {
      for (const theme of ["light", "dark"]) {
        const { page, context } = await newPage(server, { theme });
        opened.push(context);
        const setup = page.getByRole("dialog", { name: "First-run setup" });
        await setup.waitFor();
        assert((await setup.getByRole("button", { name: "Sign in to Brevon AI" }).count()) === 1, "signing in is offered");
        assert((await setup.getByLabel("Gateway URL").count()) === 1, "the connection form is part of it");
        const keyNote = (await setup.locator(".api-key-note").textContent()).trim();
        assert(keyNote.includes("QUARNEL_API_KEY") && keyNote.includes("~/.velto/config.json"), `where the key comes from: ${keyNote}`);
        await shot(page, `firstuse-setup-${theme}`);
        await setup.getByRole("button", { name: "Later" }).click();
        await eventually(async () => (await setup.count()) === 0, "Later closes the setup");
        // Settings from the main screen, without the command palette.
        await page.getByRole("button", { name: "Settings (Ctrl+,)" }).click();
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.waitFor();
        const env = (await settings.locator(".env-note").allTextContents()).map((t) => t.trim());
        assert(env.length === 1 && env[0] === "QUARNEL_BASE_URL is set in the environment and wins over the value saved here.", `environment notes: ${JSON.stringify(env)}`);
        const describedBy = await settings.getByLabel("Gateway URL").getAttribute("aria-describedby");
        assert(describedBy === "env-baseUrl", `the gateway field points at its note: ${describedBy}`);
        await shot(page, `firstuse-settings-environment-${theme}`);
        await page.keyboard.press("Escape");
      }
    },
    { extra: ["--unconfigured"], env: { QUARNEL_BASE_URL: "http://127.0.0.1:9/v1" } },
  ),

  // A configured program never shows the setup, and its Settings name no
  // environment variable when none is set.
  configured_start_goes_straight_to_work: withServer(async (server, opened) => {
    const { page, context } = await newPage(server);
    opened.push(context);
    await page.waitForSelector(".empty-state h1");
    assert((await page.getByRole("dialog", { name: "First-run setup" }).count()) === 0, "no setup is offered");
    await page.getByRole("button", { name: "Settings (Ctrl+,)" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    assert((await settings.locator(".env-note").count()) === 0, "no environment note without the variables");
  }),

  // The model server goes away mid-answer and every retry fails: the text
  // that streamed stays, marked as cut off, after the end-of-turn reload and
  // after the page is loaded again.
  answer_cut_off_by_the_model_server_stays: withServer(async (server, opened) => {
    const { page, context } = await newPage(server);
    opened.push(context);
    await openFolder(page, server.workspace);
    const words = "The tide turns at six, and the harbour empties within the hour";
    await gateway(server, [{ text: words }, { drop: true }]);
    await control(server, "/gateway/fallback", [{ drop: true }]);
    await sendPrompt(page, "When does the tide turn?");
    await waitIdle(page);
    const cutOff = async () => {
      const last = lastAssistant(page);
      if (!/^m-\d+-assistant$/.test((await last.getAttribute("data-message-id")) ?? "")) return false;
      return (await last.locator(".md").textContent()).trim() === words && (await last.locator(".cut-off-note").count()) === 1 && (await last.locator(".msg-error").count()) === 1;
    };
    await eventually(cutOff, "the reloaded transcript keeps the cut-off answer", TURN_END);
    await shot(page, "firstuse-cut-off-light");
    await page.reload();
    await page.waitForSelector(".app");
    await page.locator(".chats li .chat", { hasText: "When does the tide turn?" }).first().click();
    await eventually(cutOff, "a fresh load keeps it too");
  }),

  // A write asks with what it would write; the call the person denied reads
  // "Denied", not "Failed".
  write_approval_shows_the_content_and_a_denial_says_so: withServer(async (server, opened) => {
    for (const theme of ["light", "dark"]) {
      const { page, context } = await newPage(server, { theme });
      opened.push(context);
      await openFolder(page, server.workspace);
      const content = "first line of the note\nsecond line\n";
      await gateway(server, [{ tool: { id: `call_${theme}`, name: "write", arguments: JSON.stringify({ path: "notes.txt", content }) } }, { finish: "tool_calls" }, { done: true }]);
      await gateway(server, [{ text: "I did not write the note." }, { finish: "stop" }, { done: true }]);
      await sendPrompt(page, `Write a note (${theme})`);
      const dialog = page.locator(".approval");
      await dialog.waitFor();
      assert((await dialog.locator(".approval-command").first().textContent()).trim() === "notes.txt", "the file is named");
      const shown = await dialog.locator(".approval-change").textContent();
      assert(shown === content, `what will be written: ${JSON.stringify(shown)}`);
      await shot(page, `firstuse-write-approval-${theme}`);
      await page.getByRole("button", { name: /Deny/ }).click();
      await waitIdle(page);
      // After the end-of-turn reload, from the server's transcript.
      const row = page.locator(`.tool[data-call-id="call_${theme}"]`);
      const chip = async () => (await row.locator(".tool-row .chip").textContent()).trim();
      await eventually(async () => /^m-\d+-assistant$/.test((await lastAssistant(page).getAttribute("data-message-id")) ?? "") && (await chip()) === "Denied", "the denied call says so");
      assert((await page.locator(".msg.assistant .chip-error").count()) === 0, "nothing is marked as failed");
      await row.locator(".tool-row").click();
      await shot(page, `firstuse-denied-${theme}`);
    }
  }),

  // Signed out, a saved local schedule is listed and can be paused and
  // deleted from the window; a second save makes a second, visible one.
  local_schedule_saved_signed_out_is_listed_and_stoppable: withServer(async (server, opened) => {
    const { page, context } = await newPage(server, { model: "worker" });
    opened.push(context);
    await openFolder(page, server.workspace);
    await openSchedules(page);
    await saveSchedule(page, "Morning report", "Summarise yesterday's changes.");
    const rows = page.locator('[aria-label="Local schedules"] li');
    await eventually(async () => (await rows.count()) === 1, "the schedule is listed");
    await saveSchedule(page, "Morning report", "Summarise yesterday's changes.");
    await eventually(async () => (await rows.count()) === 2, "the second save is listed too");
    const first = rows.first();
    await first.getByRole("button", { name: "Pause" }).click();
    await first.getByRole("button", { name: "Resume" }).waitFor();
    await shot(page, "firstuse-schedules-light");
    await rows.nth(1).getByRole("button", { name: "Delete" }).click();
    await rows.nth(1).getByRole("button", { name: "Yes, delete" }).click();
    await eventually(async () => (await rows.count()) === 1, "the deleted schedule goes");
    // The server agrees: one task left, paused.
    const listed = await page.evaluate(async () => (await (await fetch("/api/local-tasks")).json()).data);
    assert(listed.length === 1 && listed[0].enabled === false, `stored tasks ${JSON.stringify(listed)}`);
  }),

  // A restart comes back to the project that was open; a scheduled run's
  // conversation shows up by itself, under the schedule's name, marked.
  restart_reopens_the_project_and_names_scheduled_runs: withServer(async (server, opened) => {
    const { page, context } = await newPage(server, { model: "worker" });
    opened.push(context);
    await openFolder(page, server.workspace);
    await openSchedules(page);
    await saveSchedule(page, "Morning report", "Summarise yesterday's changes.");
    await page.keyboard.press("Escape");
    // A new page of the same profile, as the window after a restart.
    await page.close();
    const again = await newPage(server, { context, clock: true });
    const p = again.page;
    await eventually(async () => (await p.textContent(".topbar-title .workspace-path")) === server.workspace, "the project opens again");
    assert((await p.locator(".empty-state h1").textContent()).includes("What should we work on"), "the project's empty state shows");
    await gateway(server, [{ text: "Nothing changed yesterday." }, { finish: "stop" }, { done: true }]);
    await control(server, "/schedules/dispatch", { hours: 2 });
    await eventually(async () => (await control(server, "/schedules/idle")).idle, "the scheduled run ends", TURN_END);
    const row = p.locator(".chats li", { hasText: "Morning report" });
    // The window looks for new runs every 30 seconds.
    await p.clock.fastForward(30_000);
    await row.first().waitFor();
    assert((await row.first().locator(".chip-scheduled").count()) === 1, "the conversation is marked as scheduled");
    assert(!(await row.first().textContent()).includes("Summarise yesterday"), "the schedule's name replaces the prompt");
    await shot(p, "firstuse-scheduled-run-light");
    await row.first().locator(".chat").click();
    await eventually(async () => (await p.textContent(".topbar-title .title")) === "Morning report", "the open conversation carries the name");
  }),
};

const failed = await runScenarios(scenarios, { only: opt.only, setup: async () => undefined });
await browser.close();
process.exit(failed.length ? 1 : 0);
