// Browser tests of the web interface against the program's real handler on
// the loopback harness, with a fake model gateway behind it.
//
//   node run.mjs --server <ui_test_server> --out <artefact folder> [--polling] [--only a,b] [--demo-only | --served-only]
//
// --demo-only runs the demo's scenarios (no turn route is called);
// --served-only the others, which drive real turns through the server.
//
// Screenshots of the main screens, light and dark, are written to the
// artefact folder.
import { args, artifacts, assert, eventually, launch, requireBrowser, runScenarios, sendPrompt, startServer } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();

const polling = opt.polling === "1";
const tag = polling ? "poll" : "stream";
const shot = artifacts(opt.out ?? "browser-artifacts");
const server = await startServer(opt.server, polling ? ["--polling"] : []);
const browser = await launch(pw);

async function gateway(steps) {
  const res = await fetch(`${server.control}/gateway/chat`, { method: "POST", body: JSON.stringify(steps) });
  assert(res.ok, `scripting the gateway: ${res.status}`);
}

// The reply of every chat request nothing is queued for (null: none).
async function gatewayFallback(reply) {
  const res = await fetch(`${server.control}/gateway/fallback`, { method: reply ? "POST" : "DELETE", body: reply ? JSON.stringify(reply) : undefined });
  assert(res.ok, `setting the gateway's fallback: ${res.status}`);
}

async function freezeStore(frozen) {
  const res = await fetch(`${server.control}/store/freeze`, { method: "POST", body: JSON.stringify({ frozen }) });
  return res.ok ? null : `${res.status} ${await res.text()}`;
}

async function gatewayRequests() {
  return (await fetch(`${server.control}/gateway/requests`)).json();
}

// A page with a log of the API requests it made (method, path, body).
async function newPage({ theme = "light", demo = false, base = server } = {}) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, colorScheme: theme });
  await context.addInitScript((t) => {
    if (!localStorage.getItem("brevon-theme")) localStorage.setItem("brevon-theme", t);
  }, theme);
  const page = await context.newPage();
  const calls = [];
  const errors = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api")) calls.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData() });
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(base.url + (demo ? "/?demo=1" : "/"));
  await page.waitForSelector(".app");
  return { page, calls, errors, context };
}

async function openWorkspace(page, base = server) {
  await page.getByRole("button", { name: "Open folder" }).click();
  // No native folder chooser here: the interface asks for the path.
  await page.waitForSelector("#typed-path");
  await page.fill("#typed-path", base.workspace + "///");
  await page.getByRole("button", { name: "Open", exact: true }).click();
  await eventually(async () => (await page.textContent(".topbar-title .workspace-path")) === base.workspace, "the workspace opens");
}

const send = sendPrompt;

const lastAssistant = (page) => page.locator(".msg.assistant").last();

async function waitIdle(page) {
  await page.waitForSelector('button[aria-label="Send (Enter)"]', { timeout: 30_000 });
}

const PUBLIC_FAILURE = "Brevon AI could not complete this task. Inspect its tool output and try again.";
// Failed requests are retried with growing pauses before the turn gives up.
const TURN_END = 60_000;

// The last answer as the server's transcript gives it (a server message id)
// and what it shows in place of an answer: the error or the stopped mark.
async function serverOutcome(page) {
  const last = lastAssistant(page);
  if (!/^m-\d+-assistant$/.test((await last.getAttribute("data-message-id")) ?? "")) return null;
  const error = last.locator(".msg-error");
  if (await error.count()) return `error: ${(await error.textContent()).trim()}`;
  if (await last.locator(".msg-note").count()) return `note: ${(await last.locator(".msg-note").textContent()).trim()}`;
  return `status: ${await last.getAttribute("class")}`;
}

// A fresh load of the page, the project opened and the conversation whose
// first prompt is `title` opened from the sidebar.
async function reopen(page, title) {
  await page.reload();
  await page.waitForSelector(".app");
  await page.locator(".project-name").first().click();
  const chat = page.locator(".chats li .chat", { hasText: title }).first();
  await chat.waitFor({ timeout: 20_000 });
  await chat.click();
  await eventually(async () => (await page.locator(".msg.user").last().textContent()).includes(title), "the conversation opens");
}

// A turn the gateway fails: its outcome is on screen after the end-of-turn
// reload and again after the conversation is reopened. `want` is the text or
// a pattern of it.
async function failedTurnStays(page, prompt, want) {
  const matches = async () => {
    const got = await serverOutcome(page);
    return typeof want === "string" ? got === want : want.test(got ?? "");
  };
  await send(page, prompt);
  await eventually(matches, `after the reload: ${want}`, TURN_END);
  await waitIdle(page);
  assert((await page.locator(".msg.user").last().textContent()).includes(prompt), "the prompt stays");
  await reopen(page, prompt);
  await eventually(matches, `after reopening: ${want}`);
}

const scenarios = {
  async demo_plays_a_sample_turn({ page, calls }) {
    await page.waitForSelector(".msg.assistant");
    await shot(page, "demo-conversation-light");
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".palette");
    await shot(page, "demo-palette-light");
    await page.keyboard.press("Escape");
    await eventually(async () => (await page.locator(".palette").count()) === 0, "Escape closes the palette");
    await send(page, "Run the tests please");
    await page.waitForSelector(".approval");
    await shot(page, "demo-approval-light");
    await page.getByRole("button", { name: /Allow once/ }).click();
    await eventually(async () => (await lastAssistant(page).textContent()).includes("The tests pass."), "the sample turn ends");
    assert(!calls.some((c) => c.path.startsWith("/api/turn")), `demo called a turn route: ${JSON.stringify(calls)}`);
    await page.locator(".tool-row").first().click();
    await shot(page, "demo-tool-output-light");
    // Typed straight after Ctrl+N, with no pause for a frame: every key
    // reaches the new conversation's composer.
    const typed = "Where do the tides turn?";
    await page.locator(".topbar-title").click();
    await page.keyboard.press("Control+n");
    await page.keyboard.type(typed);
    assert((await page.inputValue("textarea")) === typed, `the composer holds "${await page.inputValue("textarea")}"`);
  },

  async demo_screens_in_dark_theme() {
    const { page, calls, context } = await newPage({ theme: "dark", demo: true });
    await page.waitForSelector(".msg.assistant");
    assert((await page.getAttribute("html", "data-theme")) === "dark", "the dark theme applies");
    await shot(page, "demo-conversation-dark");
    await page.locator(".diff-head .link-button").first().click();
    await page.waitForSelector(".preview-text");
    await shot(page, "demo-preview-dark");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+k");
    await page.waitForSelector(".palette");
    await shot(page, "demo-palette-dark");
    await page.keyboard.press("Escape");
    await send(page, "Check the build");
    await page.waitForSelector(".approval");
    await shot(page, "demo-approval-dark");
    await page.getByRole("button", { name: /Deny/ }).click();
    await eventually(async () => (await lastAssistant(page).textContent()).includes("I did not run the tests."), "the denied turn ends");
    assert(!calls.some((c) => c.path.startsWith("/api/turn")), "demo called a turn route");
    await context.close();
  },

  // The workspace overlay works on the demo's sample data: files open,
  // switches flip in the preview, a run opens its conversation, and changes
  // that would reach the account say they are not available. No route is
  // called.
  async demo_workspace_overlay({ page, calls }) {
    await page.waitForSelector(".msg.assistant");
    await page.getByRole("button", { name: "Workspace", exact: true }).click();
    const files = page.getByRole("list", { name: "Project files" });
    await files.getByText("release-notes.md").waitFor();
    await files.locator("li", { hasText: "release-notes.md" }).getByRole("button", { name: "Edit" }).click();
    const editor = page.getByRole("form", { name: "Edit release-notes.md" });
    assert((await editor.locator("textarea").inputValue()).includes("--dry-run reports"), "the sample file opens with its text");
    await editor.getByRole("button", { name: "Save" }).click();
    await page.getByText("Saving files is not available in the demo workspace.").waitFor();

    await page.getByRole("tab", { name: "Connections" }).click();
    const docs = page.getByRole("switch", { name: "Enable Docs search" });
    assert((await docs.getAttribute("aria-checked")) === "false", "the sample connection starts off");
    await docs.click();
    await eventually(async () => (await docs.getAttribute("aria-checked")) === "true", "the switch flips in the preview");

    await page.getByRole("tab", { name: "Skills" }).click();
    await page.getByRole("list", { name: "Skills" }).getByText("Code review").waitFor();
    await page.getByRole("button", { name: "Sync", exact: true }).click();
    await page.getByText("Syncing skills is not available in the demo workspace.").waitFor();

    await page.getByRole("tab", { name: "Schedules" }).click();
    const local = page.getByRole("list", { name: "Local schedules" }).locator("li", { hasText: "Nightly tests" });
    await local.getByRole("button", { name: "Pause" }).click();
    await local.getByRole("button", { name: "Resume" }).waitFor();
    await shot(page, "demo-workspace-light");
    await page.getByRole("list", { name: "Recent runs" }).getByRole("button", { name: "Open conversation" }).click();
    await eventually(async () => (await page.locator(".msg.user").first().textContent()).includes("beacon test"), "the run's conversation opens");
    assert(calls.length === 0, `the demo called routes: ${JSON.stringify(calls)}`);
  },

  async typed_path_and_streamed_text({ page, calls }) {
    await openWorkspace(page);
    assert(calls.some((c) => c.method === "POST" && c.path === "/api/folder"), "the folder chooser was asked first");
    // Model text is markdown; nothing in it becomes live HTML.
    const hostile = '\n\n<img src=x onerror="window.__pwned=1"> [click](javascript:window.__pwned=2) <script>window.__pwned=3</script>';
    await gateway([{ text: "Hello from " }, { text: "the **fake** gateway." }, { text: hostile }, { finish: "stop" }, { usage: { prompt_tokens: 10, completion_tokens: 6 } }, { done: true }]);
    await send(page, "Say hello");
    await eventually(async () => (await lastAssistant(page).textContent()).includes("Hello from the fake gateway."), "streamed text shows");
    await waitIdle(page);
    // The transcript comes back from the server after "done".
    await eventually(() => calls.some((c) => c.method === "GET" && /^\/api\/sessions\/[^/]+$/.test(c.path)), "the transcript reloads");
    await eventually(async () => /^m-\d+-assistant$/.test(await lastAssistant(page).getAttribute("data-message-id")), "server message ids");
    assert((await page.locator(".md strong").first().textContent()) === "fake", "markdown is rendered");
    assert((await page.locator(".md img, .md script").count()) === 0, "model HTML is not rendered");
    const hrefs = await page.locator(".md a").evaluateAll((as) => as.map((a) => a.getAttribute("href") ?? ""));
    assert(!hrefs.some((h) => /^javascript:/i.test(h)), `a script link survived: ${hrefs}`);
    await lastAssistant(page).locator(".md a").first().click().catch(() => {});
    assert((await page.evaluate(() => window.__pwned)) === undefined, "model text ran script");
    const polled = calls.some((c) => c.path.startsWith("/api/turn-polls/"));
    assert(polled === polling, `the ${polling ? "polled" : "streamed"} transport carried the turn`);
    const turn = calls.find((c) => c.path === "/api/turns");
    const body = JSON.parse(turn.body);
    assert(body.workspace === server.workspace && body.prompt === "Say hello" && body.sessionId === undefined, `turn request ${turn.body}`);
    await shot(page, `conversation-light-${tag}`);
  },

  async approval_allow_once_and_diff({ page, calls }) {
    await openWorkspace(page);
    await gateway([{ tool: { id: "call_w", name: "write", arguments: JSON.stringify({ path: "notes.txt", content: "hello\n" }) } }, { finish: "tool_calls" }, { done: true }]);
    await gateway([{ text: "Wrote notes.txt." }, { finish: "stop" }, { done: true }]);
    await send(page, "Write a note");
    await page.waitForSelector(".approval");
    await shot(page, `approval-light-${tag}`);
    await page.getByRole("button", { name: /Allow once/ }).click();
    await eventually(() => calls.find((c) => /\/api\/turns\/[^/]+\/approve$/.test(c.path)), "the answer is posted");
    const answer = calls.find((c) => /\/approve$/.test(c.path));
    assert(answer.body === '{"approved":true,"always":false}', `answer body ${answer.body}`);
    await page.waitForSelector(".diff", { timeout: 30_000 });
    assert((await page.textContent(".diff-head")).includes("notes.txt"), "the diff names the file");
    await waitIdle(page);
    // The preview of the changed file.
    await page.locator(".diff-head .link-button").first().click();
    await page.waitForSelector(".preview-text");
    assert((await page.textContent(".preview-text")) === "hello\n", "the preview shows the file");
    await shot(page, `preview-light-${tag}`);
    await page.keyboard.press("Escape");
    await eventually(async () => (await page.locator(".preview-text").count()) === 0, "Escape closes the preview");
  },

  async preview_failure_shows_the_fixed_message({ page }) {
    await openWorkspace(page);
    await gateway([{ tool: { id: "call_r", name: "read", arguments: JSON.stringify({ path: "data.bin" }) } }, { finish: "tool_calls" }, { done: true }]);
    await gateway([{ text: "That is binary." }, { finish: "stop" }, { done: true }]);
    await send(page, "Read data.bin");
    await waitIdle(page);
    // The transcript reloads after "done" and re-renders the blocks.
    await eventually(async () => /^m-\d+-assistant$/.test(await lastAssistant(page).getAttribute("data-message-id")), "server message ids");
    await page.locator(".tool-row").first().click();
    await page.getByRole("button", { name: /Open data.bin/ }).click();
    await page.waitForSelector(".sheet .inline-error");
    const text = await page.textContent(".sheet .inline-error");
    assert(text.startsWith("This file cannot be previewed.") && !text.includes("UTF-8"), `preview failure: ${text}`);
  },

  async stop_with_escape({ page, calls }) {
    await openWorkspace(page);
    await gateway([{ text: "Thinking about it" }, { stall: 30_000 }, { text: " never" }, { done: true }]);
    await send(page, "Take your time");
    await eventually(async () => (await lastAssistant(page).textContent()).includes("Thinking about it"), "text arrives");
    await page.keyboard.press("Escape");
    await eventually(() => calls.some((c) => /\/interrupt$/.test(c.path)), "interrupt is posted");
    await page.waitForSelector(".msg.assistant.status-stopped");
    await waitIdle(page);
    // The reloaded transcript keeps the stop and what was written before it,
    // and so does a reopened one.
    const kept = async () => (await serverOutcome(page)) === "note: Stopped." && (await lastAssistant(page).locator(".md").textContent()).trim() === "Thinking about it";
    await eventually(kept, "the stop and the text survive the reload");
    await reopen(page, "Take your time");
    await eventually(kept, "the stop and the text survive reopening");
  },

  async configured_model_is_offered_and_used({ page }) {
    await openWorkspace(page);
    const menu = page.getByRole("button", { name: "Model", exact: true });
    await eventually(async () => (await menu.textContent()).trim() === "local-model", "the configured model is selected");
    await menu.click();
    const options = (await page.getByRole("option").allTextContents()).map((t) => t.trim());
    assert(options[0] === "local-model" && options.includes("Worker by Brevon AI"), `the options: ${options}`);
    await page.keyboard.press("Escape");
    const before = (await gatewayRequests()).length;
    await gateway([{ text: "Counted." }, { usage: { prompt_tokens: 30, completion_tokens: 17 } }, { finish: "stop" }, { done: true }]);
    await send(page, "Answer as configured");
    await eventually(async () => (await serverOutcome(page))?.startsWith("status:"), "the transcript reloads");
    const asked = (await gatewayRequests()).slice(before);
    assert(asked.length === 1 && asked[0].model === "local-model", `the gateway was asked for ${asked.map((r) => r.model)}`);
    // The turn's token count stays on its message after the reload and after reopening.
    const counted = async () => ((await lastAssistant(page).locator(".msg-footer").textContent()) ?? "").includes("17 tokens");
    await eventually(counted, "the token count survives the reload");
    await reopen(page, "Answer as configured");
    await eventually(counted, "the token count survives reopening");
  },

  async missing_typed_folder_is_refused({ page }) {
    await page.getByRole("button", { name: "Open folder" }).click();
    await page.waitForSelector("#typed-path");
    await page.fill("#typed-path", server.workspace + "/no-such-folder");
    await page.getByRole("button", { name: "Open", exact: true }).click();
    const alert = page.locator(".path-prompt .inline-error");
    await alert.waitFor();
    const text = (await alert.textContent()).trim();
    assert(text === `The folder ${server.workspace}/no-such-folder does not exist.`, `the refusal: ${text}`);
    assert(!(await page.locator(".project-name").allTextContents()).includes("no-such-folder"), "no project was made of it");
  },

  async narrow_window_keeps_the_conversation_wide({ page }) {
    await openWorkspace(page);
    await page.setViewportSize({ width: 800, height: 600 });
    await page.getByRole("button", { name: "Agents panel" }).click();
    await page.waitForSelector(".panel");
    const width = async () => (await page.locator(".main").boundingBox()).width;
    await eventually(async () => (await width()) >= 480, "the conversation keeps 480px beside the panel");
    await page.setViewportSize({ width: 640, height: 600 });
    await eventually(async () => (await width()) >= 480, "the conversation keeps 480px at 640px");
    assert(await page.locator(".composer textarea").isVisible(), "the composer is shown");
  },

  async failed_turns_stay_on_screen({ page }) {
    await openWorkspace(page);
    // Each names its cause; a reply that cannot change is asked for once.
    const cases = [
      ["Unauthorized turn", { status: 401, body: '{"error":{"message":"invalid api key","type":"auth"}}' },
        'Brevon AI: The model server refused the API key (401). Set it in the QUARNEL_API_KEY environment variable or as "apiKey" in ~/.velto/config.json, then restart Brevon AI Reridav.', 1],
      ["Wrong path turn", { status: 404, body: "404 page not found" },
        "Brevon AI: The model server has no such path (404). Check that the Gateway URL in Settings ends in /v1.", 1],
      ["Server error turn", { status: 500, body: '{"error":{"message":"upstream exploded"}}' },
        "Brevon AI: The model server failed (500). Try again shortly.", 4],
      ["Unreadable reply turn", { status: 200, contentType: "text/html", body: "<html>not a model</html>" }, PUBLIC_FAILURE, 4],
      ["Cut stream turn", [{ text: "The tide turns at " }, { drop: true }], PUBLIC_FAILURE, 4],
    ];
    try {
      for (const [prompt, reply, want, sent] of cases) {
        await gatewayFallback(reply);
        await page.locator(".side-actions .button.primary").click();
        const before = (await gatewayRequests()).length;
        await failedTurnStays(page, prompt, `error: ${want}`);
        const asked = (await gatewayRequests()).length - before;
        assert(asked === sent, `${prompt}: the gateway was asked ${asked} times, not ${sent}`);
      }
    } finally {
      await gatewayFallback(null);
    }
    await shot(page, `failed-turn-light-${tag}`);
  },

  async refused_gateway_turn_stays_on_screen({ page }) {
    // A program whose gateway address has nothing listening.
    const refusing = await startServer(opt.server, [...(polling ? ["--polling"] : []), "--gateway-refused"]);
    try {
      await page.goto(refusing.url + "/");
      await page.waitForSelector(".app");
      await openWorkspace(page, refusing);
      await failedTurnStays(page, "Refused turn", /^error: Brevon AI: Could not reach the model server at http:\/\/127\.0\.0\.1:\d+\.$/);
    } finally {
      refusing.stop();
    }
  },

  async retried_request_starts_the_answer_afresh({ page }) {
    await openWorkspace(page);
    await gateway([{ text: "The tide turns at " }, { drop: true }]);
    await gateway([{ text: "The tide turns at six." }, { finish: "stop" }, { done: true }]);
    // The end-of-turn reload waits until the streamed answer was read.
    const held = [];
    let holding = true;
    await page.route("**/api/sessions/*", (route) => (holding ? held.push(route) : route.continue()));
    await send(page, "When does the tide turn?");
    await waitIdle(page);
    const shown = (await lastAssistant(page).locator(".md").textContent()).trim();
    holding = false;
    for (const route of held) await route.continue();
    assert(shown === "The tide turns at six.", `the streamed answer: ${shown}`);
    await eventually(async () => (await serverOutcome(page))?.startsWith("status:"), "the transcript reloads");
    assert((await lastAssistant(page).locator(".md").textContent()).trim() === "The tide turns at six.", "the stored answer");
  },

  async unsaved_turn_stays_marked_and_earlier_turns_stay({ page }) {
    await openWorkspace(page);
    await gateway([{ text: "Noted." }, { finish: "stop" }, { done: true }]);
    await send(page, "Note this down");
    await eventually(async () => (await serverOutcome(page))?.startsWith("status:"), "the first turn is saved and reloaded");
    await waitIdle(page);
    const before = await page.locator(".msg").allTextContents();
    const asked = (await gatewayRequests()).length;
    const refused = await freezeStore(true);
    if (refused) {
      console.log(`skip  unsaved turn: the store cannot be made read-only here (${refused})`);
      return;
    }
    try {
      await send(page, "And this too");
      await page.waitForSelector(".msg.assistant .msg-error", { timeout: TURN_END });
      await waitIdle(page);
      const error = (await lastAssistant(page).locator(".msg-error").textContent()).trim();
      assert(error === "Brevon AI could not save this conversation: permission denied.", `the error: ${error}`);
      const unsaved = page.locator(".msg.user.unsaved");
      assert((await unsaved.count()) === 1 && (await unsaved.textContent()).includes("And this too"), "the prompt stays, marked as not saved");
      assert((await unsaved.locator(".unsaved-label").textContent()) === "Not saved", "the mark says so");
      assert((await page.locator(".msg").count()) === before.length + 2, "the earlier turn stays on screen");
      assert((await gatewayRequests()).length === asked, "a turn that cannot be saved never reaches the model");
      await shot(page, `unsaved-turn-light-${tag}`);
    } finally {
      assert((await freezeStore(false)) === null, "the store thaws");
    }
    await reopen(page, "Note this down");
    await eventually(async () => JSON.stringify(await page.locator(".msg").allTextContents()) === JSON.stringify(before), "the saved turn is as it was");
  },

  async steering_and_live_model_change({ page, calls }) {
    await openWorkspace(page);
    await gateway([{ stall: 2500 }, { tool: { id: "call_s", name: "read", arguments: JSON.stringify({ path: "README.md" }) } }, { finish: "tool_calls" }, { done: true }]);
    await gateway([{ text: "Checked both." }, { finish: "stop" }, { done: true }]);
    await send(page, "Read the readme");
    await page.waitForSelector(".button.stop");
    await eventually(async () => (await page.getAttribute("textarea", "placeholder")).startsWith("Add a direction"), "the turn id arrives");
    await page.getByRole("button", { name: "Model" }).click();
    await page.getByRole("option", { name: "Pro by Brevon AI" }).click();
    await eventually(() => calls.find((c) => /\/settings$/.test(c.path)), "settings are posted");
    const settings = calls.find((c) => /\/settings$/.test(c.path));
    assert(settings.body === '{"model":"pro"}', `settings body ${settings.body}`);
    await send(page, "Also look at src");
    await eventually(() => calls.find((c) => /\/steer$/.test(c.path)), "the direction is posted");
    assert(calls.find((c) => /\/steer$/.test(c.path)).body === '{"prompt":"Also look at src"}', "steer body");
    await page.waitForSelector(".msg.user.steering", { timeout: 30_000 });
    await waitIdle(page);
    const reqs = await gatewayRequests();
    assert(JSON.stringify(reqs.at(-1)).includes("Also look at src"), "the direction reached the model");
  },

  async approval_409_closes_the_dialog({ page }) {
    await openWorkspace(page);
    await gateway([{ tool: { id: "call_x", name: "write", arguments: JSON.stringify({ path: "x.txt", content: "x" }) } }, { finish: "tool_calls" }, { done: true }]);
    await gateway([{ text: "ok" }, { finish: "stop" }, { done: true }]);
    // The first answer is lost on the way; the second finds the turn no
    // longer waiting.
    let answers = 0;
    await page.route("**/api/turns/*/approve", (route) =>
      answers++ === 0
        ? route.abort("connectionfailed")
        : route.fulfill({ status: 409, contentType: "application/json", body: '{"error":"this turn is not waiting for an approval"}' }),
    );
    await send(page, "Write x");
    await page.waitForSelector(".approval");
    await page.getByRole("button", { name: /Allow once/ }).click();
    await eventually(async () => (await page.textContent(".toast")).includes("Your answer did not reach Brevon AI."), "the lost answer is reported");
    assert((await page.locator(".approval").count()) === 1, "a lost answer keeps the dialog");
    await page.getByRole("button", { name: /Allow once/ }).click();
    await eventually(async () => (await page.locator(".approval").count()) === 0, "the dialog closes");
    assert((await page.textContent(".toast")).includes("That turn is no longer waiting for approval."), "the notice says why");
    await page.keyboard.press("Escape");
    await waitIdle(page);
  },

  async pins_survive_a_reload_and_late_transcripts_are_dropped({ page }) {
    await openWorkspace(page);
    const chats = page.locator(".chats li");
    await eventually(async () => (await chats.count()) >= 2, "earlier conversations are listed");
    const second = chats.nth(1);
    const title = await second.locator(".chat-title").textContent();
    await second.getByRole("button", { name: "Pin conversation" }).click();
    await page.reload();
    await page.waitForSelector(".app");
    await page.locator(".project-name").first().click();
    await eventually(async () => (await page.locator(".chats li.pinned .chat-title").first().textContent()) === title, "the pin survives");
    // A transcript that arrives after another conversation was opened is not shown.
    const listed = await (await fetch(`${server.url}/api/sessions?workspace=${encodeURIComponent(server.workspace)}`)).json();
    const pinnedId = listed.sessions.find((s) => s.preview === title)?.id;
    const slowIds = new Set(listed.sessions.map((s) => s.id).filter((id) => id !== pinnedId));
    await page.route("**/api/sessions/*", async (route) => {
      const id = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop());
      if (slowIds.has(id)) await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    });
    await page.locator(".chats li.pinned .chat").first().click(); // fast
    await page.locator(".chats li:not(.pinned) .chat").first().click(); // slow
    await page.locator(".chats li.pinned .chat").first().click(); // fast again, opened last
    await page.waitForTimeout(2500);
    const shown = await page.locator(".msg.user").first().textContent();
    assert(shown.trim() === title.trim(), `the late transcript replaced the open one: ${shown} vs ${title}`);
  },

  async screens_in_dark_theme() {
    const { page } = await newPage({ theme: "dark" });
    await openWorkspace(page);
    await page.locator(".chats li .chat").first().click();
    await page.waitForSelector(".msg.assistant");
    await shot(page, `conversation-dark-${tag}`);
    // Keys typed right after the shortcut land in the palette, not in the
    // composer behind it.
    await page.focus("textarea");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("work");
    await page.waitForSelector(".palette");
    assert((await page.inputValue(".palette-input")) === "work", `the palette got ${await page.inputValue(".palette-input")}`);
    assert((await page.inputValue("textarea")) === "", "keys leaked into the composer");
    await shot(page, `palette-dark-${tag}`);
    await page.keyboard.press("Escape");
    assert((await page.getAttribute("html", "data-theme")) === "dark", "dark theme applies before paint");
    await page.context().close();
  },
};

const demos = Object.keys(scenarios).filter((n) => n.startsWith("demo"));
const served = Object.keys(scenarios).filter((n) => !n.startsWith("demo"));
const only = opt["demo-only"] === "1" ? demos.join(",") : opt["served-only"] === "1" ? served.join(",") : opt.only;
let current;
const failed = await runScenarios(scenarios, {
  only,
  setup: async (name) => {
    if (current) await current.context.close();
    current = await newPage({ demo: name.startsWith("demo") });
    return current;
  },
});
if (current) {
  for (const e of current.errors) console.log(`page error: ${e}`);
  await current.context.close();
}
await browser.close();
server.stop();
process.exit(failed.length ? 1 : 0);
