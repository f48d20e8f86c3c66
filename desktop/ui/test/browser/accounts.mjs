// Browser tests of sign-in, the account switcher, usage, the settings form
// and the composer's menus, against the program's real handler with the fake
// account service behind it. Each scenario has a server of its own, so one
// scenario's accounts never meet another's.
//
//   node accounts.mjs --server <ui_test_server> --out <artefact folder> [--only a,b]
//
// Where the sign-in's timing matters the page runs on a paused fake clock
// that the test moves on by exact amounts.
import { args, artifacts, assert, eventually, launch, requireBrowser, runScenarios, withOwnServer } from "./harness.mjs";

const opt = args();
const pw = requireBrowser();
const shot = artifacts(opt.out ?? "browser-artifacts");
const browser = await launch(pw);

const T0 = Date.parse("2026-12-17T09:00:00Z");
const SIGNED_IN = "Signed in to Brevon AI.";

async function control(server, path, body) {
  const res = await fetch(`${server.control}${path}`, { method: body === undefined ? "GET" : "POST", body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  assert(res.ok, `${path}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Every read of an API reply's body is noted with the page's clock; the
// interface's next step after a reply (such as scheduling the next poll)
// runs in the same task, so once a note is seen that step has happened.
function instrument() {
  window.__reads = [];
  const text = Response.prototype.text;
  Response.prototype.text = async function () {
    const t = await text.call(this);
    const u = new URL(this.url);
    if (u.pathname.startsWith("/api/")) window.__reads.push({ path: u.pathname, at: Date.now(), body: t });
    return t;
  };
  window.__requests = [];
  const f = window.fetch;
  window.fetch = (input, init) => {
    const u = new URL(typeof input === "string" ? input : input.url, location.href);
    if (u.pathname.startsWith("/api/")) window.__requests.push({ path: u.pathname, query: u.search, at: Date.now(), body: init?.body ?? null });
    return f(input, init);
  };
}

async function newPage(server, { theme = "light", clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, colorScheme: theme });
  await context.addInitScript((t) => {
    if (!localStorage.getItem("brevon-theme")) localStorage.setItem("brevon-theme", t);
  }, theme);
  await context.addInitScript(instrument);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: T0 });
  await page.goto(server.url + "/");
  await page.waitForSelector(".app");
  return { page, context, errors };
}

const requests = (page, path) => page.evaluate((p) => window.__requests.filter((r) => r.path === p), path);
const reads = (page, path) => page.evaluate((p) => window.__reads.filter((r) => r.path === p), path);

// On the paused clock: lets frames run (rendering needs them) until `fn`
// holds, moving the clock 16 ms at a time.
async function frames(page, fn, what) {
  return eventually(async () => {
    await page.clock.runFor(16);
    return fn();
  }, what);
}

// Signs in on the real clock with a one-second poll interval; resolves once
// the dialog has closed.
async function signIn(page, server, profile, { add = false } = {}) {
  await control(server, "/account/interval", { seconds: 1 });
  const started = page.waitForResponse((r) => r.url().endsWith("/api/auth/device/start"));
  if (add) {
    await page.locator(".account-button").click();
    await page.getByRole("menuitem", { name: "Add another account" }).click();
  } else {
    await page.getByRole("button", { name: "Sign in to Brevon AI" }).click();
  }
  const grant = await (await started).json();
  await page.waitForSelector(".user-code");
  await control(server, "/account/approve", { deviceCode: grant.device_code, ...profile });
  await page.getByText(SIGNED_IN).waitFor();
  await eventually(async () => (await page.locator('[role="dialog"]').count()) === 0, "the sign-in dialog closes");
  await eventually(async () => (await page.textContent(".account-name")) === profile.name, `signed in as ${profile.name}`);
}

const withServer = (fn) => withOwnServer(opt.server, fn);

const scenarios = {
  // 5 s, then 7.5 s and 11.25 s after two "slow_down" answers; "Signed in"
  // and the dialog closing 950 ms after the approval took effect.
  async signin_interval_slow_down_and_approval() {
    for (const theme of ["light", "dark"]) {
      await withServer(async (server, opened) => {
        const { page, context } = await newPage(server, { theme, clock: true });
        opened.push(context);
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.getByRole("button", { name: "Sign in to Brevon AI" }).click();
        await eventually(async () => (await reads(page, "/api/auth/device/start")).length === 1, "the grant arrives");
        const grant = JSON.parse((await reads(page, "/api/auth/device/start"))[0].body);
        const t = (await reads(page, "/api/auth/device/start"))[0].at;
        await frames(page, async () => (await page.locator(".user-code").count()) === 1, "the code shows");
        assert((await page.textContent(".user-code")) === grant.user_code, "the user code is shown");
        assert((await page.textContent(".signin-countdown")) === "15:00", `countdown ${await page.textContent(".signin-countdown")}`);
        await eventually(async () => (await control(server, "/opened")).includes(grant.verification_uri_complete), "the verification page is opened");
        const open = (await requests(page, "/api/open"))[0];
        assert(open.body === JSON.stringify({ url: grant.verification_uri_complete }), `open body ${open.body}`);

        // Each step: the clock is moved to one millisecond before the poll is
        // due (no poll yet), then onto it (one poll, at exactly that time).
        let last = t;
        const polls = async () => requests(page, "/api/auth/device/poll");
        const step = async (interval, before) => {
          if (before) await before();
          const n = (await polls()).length;
          const now = await page.evaluate(() => Date.now());
          await page.clock.runFor(last + interval - 1 - now);
          assert((await polls()).length === n, `no poll before ${interval} ms`);
          await page.clock.runFor(1);
          await eventually(async () => (await polls()).length === n + 1, `a poll after ${interval} ms`);
          const p = (await polls())[n];
          assert(p.at - last === interval, `poll ${n + 1} came ${p.at - last} ms after the previous, want ${interval}`);
          assert(p.body === JSON.stringify({ deviceCode: grant.device_code }), `poll body ${p.body}`);
          await eventually(async () => (await reads(page, "/api/auth/device/poll")).length === n + 1, "the poll is answered");
          last = (await reads(page, "/api/auth/device/poll"))[n].at;
          return JSON.parse((await reads(page, "/api/auth/device/poll"))[n].body).state;
        };
        assert((await step(5000)) === "pending", "first poll pending");
        const slow = () => control(server, "/account/slowdown", { deviceCode: grant.device_code });
        assert((await step(5000, slow)) === "slow_down", "second poll slow_down");
        assert((await step(7500, slow)) === "slow_down", "third poll slow_down");
        await frames(page, async () => (await page.textContent(".signin-countdown")) !== "15:00", "the countdown runs");
        await shot(page, `signin-${theme}`);
        assert((await step(11_250)) === "pending", "fourth poll pending");
        const approve = () => control(server, "/account/approve", { deviceCode: grant.device_code, id: "7", accountId: "acct_7", name: "Ann" });
        assert((await step(11_250, approve)) === "approved", "fifth poll approved");

        // Start-up runs twice; the dialog's timer starts once the second has
        // its answers.
        for (const p of ["/api/auth/status", "/api/setup", "/api/projects"]) {
          await eventually(async () => (await reads(page, p)).length >= 3, `start-up runs twice more: ${p}`);
        }
        await frames(page, async () => (await page.locator(".signin-done").count()) === 1, "the success shows");
        assert((await page.textContent(".signin-done")) === SIGNED_IN, "success text");
        await shot(page, `signin-approved-${theme}`);
        // The timer starts when the last answer of the second start-up is read.
        let armed = 0;
        for (const p of ["/api/auth/status", "/api/setup", "/api/projects"]) armed = Math.max(armed, (await reads(page, p)).at(-1).at);
        const now = await page.evaluate(() => Date.now());
        await page.clock.runFor(armed + 949 - now);
        assert((await page.locator(".signin-done").count()) === 1, "the dialog is still open 949 ms after");
        await page.clock.runFor(1);
        await frames(page, async () => (await page.locator(".signin-done").count()) === 0, "the dialog closes at 950 ms");
        await frames(page, async () => (await page.textContent(".account-name")) === "Ann", "the account shows");
        // Signed in: the model list and usage were asked for.
        assert((await requests(page, "/api/models")).length >= 1, "models are loaded when signed in");
        assert((await requests(page, "/api/account/usage")).length >= 1, "usage is loaded when signed in");
      });
    }
  },

  // The interval starts at 25 s, a "slow_down" caps it at 30 s, and at the
  // code's expiry the dialog says so without polling again.
  async signin_cap_and_expiry() {
    for (const theme of ["light", "dark"]) {
      await withServer(async (server, opened) => {
        await control(server, "/account/interval", { seconds: 25 });
        const { page, context } = await newPage(server, { theme, clock: true });
        opened.push(context);
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.getByRole("button", { name: "Sign in to Brevon AI" }).click();
        await eventually(async () => (await reads(page, "/api/auth/device/start")).length === 1, "the grant arrives");
        const start = (await reads(page, "/api/auth/device/start"))[0];
        const grant = JSON.parse(start.body);
        await control(server, "/account/slowdown", { deviceCode: grant.device_code });
        // Whole seconds at a time: every due poll falls on a step's end, and
        // its answer is read before the clock moves on.
        const gaps = [];
        let last = start.at;
        for (let i = 0; i < 1000; i++) {
          await page.clock.runFor(1000);
          const got = await requests(page, "/api/auth/device/poll");
          if (got.length > gaps.length) {
            assert(got.length === gaps.length + 1, "one poll at a time");
            gaps.push(got[gaps.length].at - last);
            await eventually(async () => (await reads(page, "/api/auth/device/poll")).length === gaps.length, "the poll is answered");
            last = (await reads(page, "/api/auth/device/poll"))[gaps.length - 1].at;
          }
          if (await page.locator(".sheet .inline-error").count()) break;
        }
        assert(gaps[0] === 25_000 && gaps.slice(1).every((g) => g === 30_000), `poll gaps ${gaps}`);
        assert(gaps.length === 30, `${gaps.length} polls before the code expired`);
        await frames(page, async () => (await page.locator(".sheet .inline-error").count()) === 1, "the expiry shows");
        assert((await page.textContent(".sheet .inline-error")).includes("expired"), "the dialog says the code expired");
        const polls = (await requests(page, "/api/auth/device/poll")).length;
        await page.clock.runFor(120_000);
        assert((await requests(page, "/api/auth/device/poll")).length === polls, "no poll after the expiry");
        await shot(page, `signin-expired-${theme}`);
      });
    }
  },

  async adding_switching_and_signing_out() {
    await withServer(async (server, opened) => {
      const { page, context } = await newPage(server);
      opened.push(context);
      await signIn(page, server, { id: "7", accountId: "acct_7", name: "Ann" });
      await signIn(page, server, { id: "8", accountId: "acct_8", name: "Bob" }, { add: true });
      await page.locator(".account-button").click();
      await page.waitForSelector(".account-pop");
      await shot(page, "account-menu-light");
      // The same two accounts on a page in the dark theme.
      const dark = await newPage(server, { theme: "dark" });
      opened.push(dark.context);
      await dark.page.locator(".account-button").click();
      await dark.page.getByRole("menuitem", { name: /^Ann/ }).waitFor();
      await shot(dark.page, "account-menu-dark");
      await dark.context.close();
      const before = (await requests(page, "/api/models")).length;
      await page.getByRole("menuitem", { name: /^Ann/ }).click();
      await eventually(async () => (await page.textContent(".account-name")) === "Ann", "switched to Ann");
      const sw = (await requests(page, "/api/auth/switch"))[0];
      assert(sw.body === JSON.stringify({ accountId: "acct_7" }), `switch body ${sw.body}`);
      await eventually(async () => (await requests(page, "/api/models")).length > before, "models reload for the new account");

      // Signing out removes Ann; Bob, the other stored account, takes over.
      await page.locator(".account-button").click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.getByText("Signed out.").waitFor();
      await eventually(async () => (await page.textContent(".account-name")) === "Bob", "Bob is active after Ann signs out");
      await page.locator(".account-button").click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in to Brevon AI" }).waitFor();
      const status = await (await fetch(`${server.url}/api/auth/status`)).json();
      assert(status.signedIn === false, "the server has no account left");
    });
  },

  // Signed in, a reload reopens the last workspace; signed out it does not.
  async signed_in_reopens_the_last_workspace() {
    await withServer(async (server, opened) => {
      const { page, context } = await newPage(server);
      opened.push(context);
      await signIn(page, server, { id: "7", accountId: "acct_7", name: "Ann" });
      await page.getByRole("button", { name: "Open folder" }).click();
      await page.waitForSelector("#typed-path");
      await page.fill("#typed-path", server.workspace);
      await page.getByRole("button", { name: "Open", exact: true }).click();
      const path = () => page.locator(".topbar-title .workspace-path");
      await eventually(async () => (await path().count()) === 1 && (await path().textContent()) === server.workspace, "the workspace opens");
      await page.reload();
      await page.waitForSelector(".app");
      await eventually(async () => (await path().count()) === 1 && (await path().textContent()) === server.workspace, "the workspace reopens");
      await page.locator(".account-button").click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in to Brevon AI" }).waitFor();
      await page.reload();
      await page.waitForSelector(".app");
      await eventually(async () => (await reads(page, "/api/projects")).length >= 1, "the projects arrive");
      await page.locator(".project-name").first().waitFor();
      assert((await path().count()) === 0, "signed out, no workspace is reopened");
    });
  },

  // A panel's reply that comes back after the account changed is not shown.
  async activity_reply_after_an_account_change_is_dropped() {
    await withServer(async (server, opened) => {
      const { page, context } = await newPage(server);
      opened.push(context);
      await signIn(page, server, { id: "7", accountId: "acct_7", name: "Ann" });
      await signIn(page, server, { id: "8", accountId: "acct_8", name: "Bob" }, { add: true });
      await page.getByRole("button", { name: "Open folder" }).click();
      await page.waitForSelector("#typed-path");
      await page.fill("#typed-path", server.workspace);
      await page.getByRole("button", { name: "Open", exact: true }).click();
      // The sidebar lists the project's chats before the typed folder is
      // checked and opened; opening it would close a chat clicked earlier.
      await eventually(async () => (await page.locator(".topbar-title .workspace-path").count()) === 1, "the workspace opens");
      await page.locator(".chats li .chat", { hasText: "Explain the readme" }).first().click();
      await eventually(async () => (await page.locator(".msg.user").count()) > 0 && (await page.locator(".msg.user").first().textContent()).includes("Explain the readme"), "the conversation opens");
      let release;
      const held = new Promise((resolve) => {
        void page.route("**/api/agents?*", async (route) => {
          resolve();
          await new Promise((r) => (release = r));
          await route.continue();
        });
      });
      await page.getByRole("button", { name: "Agents panel" }).click();
      await eventually(() => Promise.race([held.then(() => true), new Promise((r) => setTimeout(() => r(false), 200))]), "the panel asks for the agents");
      await page.locator(".account-button").click();
      await page.getByRole("menuitem", { name: /^Ann/ }).click();
      await eventually(async () => (await page.textContent(".account-name")) === "Ann", "switched to Ann");
      release();
      await page.getByText("This activity belongs to a different account. Refresh it to continue.").waitFor();
      await page.unrouteAll({ behavior: "ignoreErrors" });
    });
  },

  async usage_windows_and_the_half_year() {
    await withServer(async (server, opened) => {
      await control(server, "/account/usage", {
        windows: {
          five_hour: { used_percent: 140, resets_at: "2026-12-17T14:00:00Z" },
          weekly_all: { label: "This week", percent_used: 37.6 },
          credits: { label: "Credits" },
        },
      });
      const days = [
        { date: "2026-11-02", tokens: 18_200, requests: 12 },
        { date: "2026-11-03", tokens: 0, requests: 0 },
        { date: "2026-11-20", tokens: 91_000, requests: 40 },
        { date: "2026-12-01", tokens: 72_800, requests: 31 },
      ];
      await control(server, "/account/daily", { days, totals: { tokens: 182_000, requests: 83 } });
      for (const theme of ["light", "dark"]) {
        const { page, context } = await newPage(server, { theme });
        opened.push(context);
        if (theme === "light") {
          await signIn(page, server, { id: "7", accountId: "acct_7", name: "Ann" });
          // Both calls go out together: the daily one is asked for while
          // the windows are still held at the service.
          await control(server, "/account/hold", { endpoint: "/app/v1/usage/windows" });
          await page.reload();
          await page.waitForSelector(".app");
          await eventually(async () => (await requests(page, "/api/account/usage/daily")).length === 1, "the daily usage is asked for");
          assert((await reads(page, "/api/account/usage")).length === 0, "the windows are still held");
          assert((await requests(page, "/api/account/usage/daily"))[0].query === "?days=182", "182 days are asked for");
          await control(server, "/account/release", {});
        }
        await eventually(async () => (await reads(page, "/api/account/usage")).length >= 1, "usage arrives");
        await page.locator(".account-button").click();
        await page.getByRole("menuitem", { name: "Usage" }).click();
        await page.waitForSelector(".usage-window");
        const rows = await page.locator(".usage-window").evaluateAll((els) =>
          els.map((e) => [e.getAttribute("data-key"), e.querySelector(".usage-percent").textContent, e.querySelector('[role="meter"]')?.getAttribute("aria-valuenow") ?? null]));
        assert(JSON.stringify(rows) === JSON.stringify([["credits", "", null], ["five_hour", "100%", "100"], ["weekly_all", "38%", "37.6"]]), `windows ${JSON.stringify(rows)}`);
        assert((await page.locator(".usage-window").nth(1).textContent()).startsWith("five hour"), "a key without a label reads with blanks");
        assert((await page.textContent('[data-figure="active-days"]')) === "3 of 182", `active days ${await page.textContent('[data-figure="active-days"]')}`);
        assert((await page.textContent('[data-figure="daily-average"]')) === "1,000 tokens", `average ${await page.textContent('[data-figure="daily-average"]')}`);
        assert((await page.textContent('[data-figure="busiest-day"]')) === "2026-11-20 · 91,000 tokens", `busiest ${await page.textContent('[data-figure="busiest-day"]')}`);
        await shot(page, `usage-${theme}`);
      }
    });
  },

  async settings_form_checks_and_restart_note() {
    await withServer(async (server, opened) => {
      for (const theme of ["light", "dark"]) {
        const { page, context } = await newPage(server, { theme });
        opened.push(context);
        await page.keyboard.press("Control+,");
        await page.waitForSelector(".connection-form");
        const setup = await (await fetch(`${server.url}/api/setup`)).json();
        assert((await page.inputValue('input[name="baseUrl"]')) === setup.baseUrl, "the gateway URL is prefilled");
        assert((await page.inputValue('input[name="authUrl"]')) === setup.authUrl, "the account service URL is prefilled");
        assert((await page.inputValue('input[name="defaultModel"]')) === "local-model", "the default model is prefilled");
        await shot(page, `settings-${theme}`);
        const refusals = [
          [{ defaultModel: "   " }, "Enter a default model."],
          [{ baseUrl: "gateway.example" }, "The gateway URL must begin with http:// or https://."],
          [{ authUrl: "https://" }, "The account service URL must begin with http:// or https://."],
          [{ panelUrl: "ftp://panel.example" }, "The panel URL must begin with http:// or https://."],
        ];
        for (const [fields, want] of refusals) {
          await page.fill('input[name="baseUrl"]', setup.baseUrl);
          await page.fill('input[name="authUrl"]', setup.authUrl);
          await page.fill('input[name="panelUrl"]', "");
          await page.fill('input[name="defaultModel"]', "worker");
          for (const [k, v] of Object.entries(fields)) await page.fill(`input[name="${k}"]`, v);
          await page.getByRole("button", { name: "Save" }).click();
          await eventually(async () => (await page.locator(".connection-form .inline-error").textContent()) === want, want);
        }
        await shot(page, `settings-refused-${theme}`);
        assert((await requests(page, "/api/setup")).every((r) => r.body === null), "nothing was posted while the form was refused");
        await page.fill('input[name="baseUrl"]', ` ${setup.baseUrl} `);
        await page.fill('input[name="authUrl"]', `HTTPS://accounts.example.test`);
        await page.fill('input[name="panelUrl"]', "");
        await page.fill('input[name="defaultModel"]', " pro ");
        await page.getByRole("button", { name: "Save" }).click();
        await page.getByText("Restart Brevon AI Reridav to use the new connection settings.", { exact: false }).waitFor();
        const posted = (await requests(page, "/api/setup")).find((r) => r.body !== null);
        assert(posted.body === JSON.stringify({ baseUrl: setup.baseUrl, authUrl: "HTTPS://accounts.example.test", panelUrl: "", defaultModel: "pro" }), `setup body ${posted.body}`);
        assert((await page.locator(".connection-form .inline-error").count()) === 0, "no error after saving");
        await shot(page, `settings-saved-${theme}`);
      }
    });
  },

  // The notice sits clear of the composer, and the composer's menus work
  // from the keyboard.
  async composer_menus_and_notice() {
    await withServer(async (server, opened) => {
      for (const theme of ["light", "dark"]) {
        const { page, context } = await newPage(server, { theme });
        opened.push(context);
        await page.keyboard.press("Control+n");
        await page.waitForSelector(".toast");
        const covered = await page.evaluate(() =>
          [...document.querySelectorAll(".composer-bar button, .composer textarea")].filter((el) => {
            const r = el.getBoundingClientRect();
            for (const [fx, fy] of [[0.25, 0.25], [0.5, 0.5], [0.75, 0.75]]) {
              const hit = document.elementFromPoint(r.left + r.width * fx, r.top + r.height * fy);
              if (!hit || !el.contains(hit)) return true;
            }
            return false;
          }).map((el) => el.getAttribute("aria-label")));
        assert(covered.length === 0, `the notice covers ${covered}`);

        const mode = page.getByRole("button", { name: "Mode", exact: true });
        await mode.focus();
        await page.keyboard.press("ArrowDown");
        await page.waitForSelector('[role="listbox"][aria-label="Mode"]');
        // A described option is named by its label; its description is read after it.
        const focusedName = () => {
          const el = document.activeElement;
          const by = el?.getAttribute("aria-labelledby");
          return (by ? document.getElementById(by) : el)?.textContent;
        };
        assert((await page.evaluate(focusedName)) === "Ask before acting", "the chosen option takes the focus");
        await shot(page, `composer-menu-${theme}`);
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Enter");
        await eventually(async () => (await page.locator('[role="listbox"]').count()) === 0, "Enter closes the menu");
        // The label follows the store, which repaints on the next frame.
        await eventually(async () => (await mode.textContent()) === "Plan only", "Enter chose Plan only");
        assert((await page.evaluate(() => localStorage.getItem("brevon-mode"))) === "plan", "the mode is stored");
        assert((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Mode", "focus returns to the button");
        // Escape closes without choosing; the arrows wrap round.
        await page.keyboard.press("Enter");
        await page.keyboard.press("ArrowUp");
        await page.keyboard.press("ArrowUp");
        await page.keyboard.press("ArrowUp");
        await page.keyboard.press("Escape");
        await eventually(async () => (await page.locator('[role="listbox"]').count()) === 0, "Escape closes the menu");
        assert((await page.evaluate(() => localStorage.getItem("brevon-mode"))) === "plan", "Escape chose nothing");
        assert((await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Mode", "focus returns after Escape");
        await page.keyboard.press("ArrowUp");
        await page.keyboard.press("End");
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press(" ");
        await eventually(async () => (await mode.textContent()) === "Ask before acting", "the arrows wrapped round to the first mode");
        // A mouse choice of the model, and the effort menu.
        await page.getByRole("button", { name: "Model" }).click();
        await page.getByRole("option", { name: "Pro by Brevon AI" }).click();
        await eventually(async () => (await page.getByRole("button", { name: "Model" }).textContent()) === "Pro by Brevon AI", "the model menu chooses");
        await page.getByRole("button", { name: "Web search" }).click();
        await page.keyboard.press("End");
        await page.keyboard.press("Enter");
        await eventually(async () => (await page.getByRole("button", { name: "Web search" }).textContent()) === "Web search always", "the web search menu chooses");
      }
    });
  },
};

const failed = await runScenarios(scenarios, { only: opt.only, setup: async () => ({}) });
await browser.close();
process.exit(failed.length ? 1 : 0);
