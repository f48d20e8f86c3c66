import assert from "node:assert/strict";
import { test } from "node:test";
import { parseDaily, parseWindows, summarize } from "../../src/lib/usage";
import { NO_CONFINEMENT_NOTE, REDUCED_ISOLATION_NOTE, confinementNote, setupFormError } from "../../src/lib/setupform";

test("usage windows: labels, clamped percentages, resets", () => {
  const reply = {
    windows: {
      five_hour: { used_percent: 140, resets_at: "2026-12-17T05:00:00Z" },
      weekly_all_models: { label: "This week", percent_used: -3, used_percent: 50 },
      settled: { percent_settled: 12.5, usedPercent: 99 },
      camel: { usedPercent: 33 },
      none: { label: "No figure" },
      text_percent: { used_percent: "40" },
      not_a_window: 7,
      list: [1, 2],
    },
  };
  assert.deepEqual(
    parseWindows(reply).map((w) => [w.key, w.label, w.percent, w.resetsAt]),
    [
      ["five_hour", "five hour", 100, "2026-12-17T05:00:00Z"],
      ["weekly_all_models", "This week", 0, ""],
      ["settled", "settled", 12.5, ""],
      ["camel", "camel", 33, ""],
      ["none", "No figure", null, ""],
      ["text_percent", "text percent", null, ""],
    ],
  );
  // Without a "windows" object the reply itself holds them.
  assert.deepEqual(parseWindows({ daily_limit: { used_percent: 5 }, plan: "pro" }).map((w) => [w.key, w.percent]), [["daily_limit", 5]]);
  assert.deepEqual(parseWindows({ windows: [] }), []);
  assert.deepEqual(parseWindows(null), []);
});

test("usage days: the 182-day summary", () => {
  const daily = parseDaily({
    days: [
      { date: "2026-12-01", tokens: 1000, requests: 3 },
      { date: "2026-12-02", tokens: 0, requests: 0 },
      { date: "2026-12-03", tokens: 5000, requests: 9 },
      { date: "2026-12-04", tokens: 5000, requests: 1 },
      { date: "2026-12-05", requests: 2 },
      "junk",
    ],
  });
  assert.equal(daily.days.length, 5);
  assert.equal(daily.totals, null);
  const s = summarize(daily.days, daily.totals);
  assert.equal(s.activeDays, 4);
  assert.equal(s.busiest?.date, "2026-12-03", "the first of equally busy days");
  assert.equal(s.tokens, 11_000);
  assert.equal(s.dailyAverage, 11_000 / 182);
  // The service's totals win over the listed days.
  const withTotals = summarize(daily.days, { tokens: 18_200, requests: 40 });
  assert.equal(withTotals.dailyAverage, 100);
  assert.equal(withTotals.requests, 40);
  const empty = summarize([], null);
  assert.deepEqual([empty.activeDays, empty.busiest, empty.dailyAverage], [0, null, 0]);
});

test("settings form: default model and URLs", () => {
  const ok = { baseUrl: "", authUrl: "", panelUrl: "", defaultModel: "worker" };
  const cases: [string, Partial<typeof ok>, string][] = [
    ["all empty URLs", {}, ""],
    ["blank model", { defaultModel: "  " }, "Enter a default model."],
    ["https", { baseUrl: " https://gw.example/v1 " }, ""],
    ["upper-case scheme", { authUrl: "HTTP://acct.example" }, ""],
    ["no scheme", { baseUrl: "gw.example" }, "The gateway URL must begin with http:// or https://."],
    ["scheme only", { authUrl: "https://" }, "The account service URL must begin with http:// or https://."],
    ["blank inside", { panelUrl: "https://panel .example" }, "The panel URL must begin with http:// or https://."],
    ["other scheme", { panelUrl: "ftp://panel.example" }, "The panel URL must begin with http:// or https://."],
  ];
  for (const [name, patch, want] of cases) assert.equal(setupFormError({ ...ok, ...patch }), want, name);
});

test("settings: the note when commands that run unasked are not fenced in", () => {
  assert.equal(confinementNote({ commandConfinement: false }), NO_CONFINEMENT_NOTE);
  assert.equal(confinementNote({ commandConfinement: true }), "");
  assert.equal(confinementNote({ commandConfinement: true, commandIsolation: "namespaces" }), "");
  // Fenced, but without namespaces: the sandbox is reduced, and says so.
  assert.equal(confinementNote({ commandConfinement: true, commandIsolation: "reduced" }), REDUCED_ISOLATION_NOTE);
  assert.equal(confinementNote({ commandConfinement: false, commandIsolation: "reduced" }), NO_CONFINEMENT_NOTE);
  // An older server that does not say is not taken for a missing fence.
  assert.equal(confinementNote({}), "");
  assert.equal(confinementNote(null), "");
});
