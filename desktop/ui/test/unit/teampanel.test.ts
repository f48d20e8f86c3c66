import assert from "node:assert/strict";
import { test } from "node:test";
import { changesTeamPanel, humanKey, PROTOTYPE_POLICY, prototypeDocument, readChecks, readContract, readReport, stageNote, timeline } from "../../src/lib/teampanel";

test("contracts: the prototype apart, every other field as readable text", () => {
  const design = {
    summary: "Warm",
    prototype_html: "<p>bread &amp; butter</p>",
    screens: ["Home", "Order"],
    tokens: { colour: { primary: "#a33" }, radius: 4 },
    acceptance: [{ id: "a1", expect: "an order is saved" }, { expect: "unnamed" }],
    open_questions: [],
    notes: "   ",
    responsive: true,
    depends_on: ["brief", 7],
  };
  const c = readContract(design);
  assert.equal(c.html, "<p>bread &amp; butter</p>");
  assert.deepEqual(c.fields, [
    { label: "Summary", text: "Warm" },
    { label: "Screens", list: ["Home", "Order"] },
    { label: "Tokens", fields: [{ label: "Colour", fields: [{ label: "Primary", text: "#a33" }] }, { label: "Radius", text: "4" }] },
    { label: "Acceptance", fields: [{ label: "a1", fields: [{ label: "Expect", text: "an order is saved" }] }, { label: "2", fields: [{ label: "Expect", text: "unnamed" }] }] },
    { label: "Responsive", text: "yes" },
    { label: "Depends on", list: ["brief", "7"] },
  ]);
  assert.ok(!JSON.stringify(c.fields).includes("prototype"), "the page is not shown as a field");
  assert.deepEqual(readContract("just text"), { html: "", fields: [{ label: "Content", text: "just text" }] });
  assert.deepEqual(readContract({ summary: "S", prototype_html: 5 }), { html: "", fields: [{ label: "Summary", text: "S" }] });
  assert.equal(humanKey("writeScopes"), "Write scopes");
  assert.equal(humanKey("prototype_html"), "Prototype html");
});

test("contracts: deep nesting ends in compact text instead of endless fields", () => {
  const deep = { a: { b: { c: { d: { e: { f: 1 } } } } } };
  const text = JSON.stringify(readContract(deep).fields);
  assert.ok(text.includes('{"label":"E","text":"{\\"f\\":1}"}'), text);
});

test("prototype: the page's policy comes first, after a doctype", () => {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${PROTOTYPE_POLICY}">`;
  assert.equal(prototypeDocument("<p>x</p>"), meta + "<p>x</p>");
  assert.equal(prototypeDocument("  <!DOCTYPE html><html><p>x</p>"), "  <!DOCTYPE html>" + meta + "<html><p>x</p>");
  assert.ok(PROTOTYPE_POLICY.startsWith("default-src 'none'"));
  assert.ok(!PROTOTYPE_POLICY.includes("script-src"), "no script may run in the prototype");
});

test("reports: the worker's JSON, a runner's line before it, or plain text", () => {
  const cases: [string, ReturnType<typeof readReport>][] = [
    ['{"outcome":"completed","summary":"orders.txt written","blockers":[]}', { lead: "", outcome: "completed", summary: "orders.txt written", blockers: [] }],
    [
      'Worker reported blocked; no checks started.\n{"outcome":"blocked","summary":"no total","blockers":["orders.txt has no total", 3]}',
      { lead: "Worker reported blocked; no checks started.", outcome: "blocked", summary: "no total", blockers: ["orders.txt has no total", "3"] },
    ],
    ["This worker needs review. Inspect its tool output and verification checks.", { lead: "This worker needs review. Inspect its tool output and verification checks.", outcome: "", summary: "", blockers: [] }],
    ['{"outcome":"completed"', { lead: '{"outcome":"completed"', outcome: "", summary: "", blockers: [] }],
    ['{"other":1}', { lead: '{"other":1}', outcome: "", summary: "", blockers: [] }],
  ];
  for (const [text, want] of cases) assert.deepEqual(readReport(text), want, text);
});

test("checks: command and outcome, whatever else the record holds", () => {
  const checks = [
    { final: true, log: ".halvex/team/x.log", command: "grep -q total orders.txt", passed: true, output: "" },
    { command: "npm test", passed: false, output: "1 failed" },
    { passed: true },
    "junk",
  ];
  assert.deepEqual(readChecks(checks), [
    { command: "grep -q total orders.txt", passed: true, final: true },
    { command: "npm test", passed: false, final: false },
  ]);
  assert.deepEqual(readChecks(null), []);
});

test("overview: only what the current stage needs, in warning colour only when it holds something up", () => {
  const fresh = ["A review artifact is required", "Exactly one brief and design are required", "Exactly one spec is required", "Plan needs at least one independent QA task"];
  const afterDesign = ["A review artifact is required", "Exactly one spec is required", "Plan needs at least one independent QA task"];
  const cases: [string, string[], Partial<ReturnType<typeof stageNote>>][] = [
    ["discovery", fresh, { gate: "", items: ["Exactly one brief and design are required"], blocking: false }],
    ["awaiting_design_approval", afterDesign, { text: "The design waits for your approval.", gate: "design", items: [], blocking: false }],
    ["awaiting_design_approval", [...afterDesign, "Brief has unresolved questions"], { gate: "", items: ["Brief has unresolved questions"], blocking: true }],
    ["specification", afterDesign, { gate: "", items: afterDesign, blocking: false }],
    ["awaiting_spec_approval", [], { text: "The plan waits for your approval.", gate: "spec", items: [], blocking: false }],
    ["awaiting_spec_approval", ["qa must follow implementation orders"], { gate: "", items: ["qa must follow implementation orders"], blocking: true }],
    ["blocked", ["Dependency cycle at a"], { items: ["Dependency cycle at a"], blocking: true }],
    ["awaiting_release_approval", [], { text: "The release waits for your approval.", gate: "release", blocking: false }],
    ["implementation", [], { gate: "", items: [], blocking: false }],
  ];
  for (const [stage, errors, want] of cases) {
    const got = stageNote(stage, errors);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k as keyof typeof got], v, `${stage} ${errors.join("|")}: ${k}`);
    assert.ok(got.text !== "" || stage === "", `${stage} says something`);
    assert.ok(!/nothing is blocking/i.test(got.text), `${stage}: ${got.text}`);
  }
});

test("activity: who did what and when, in time order, without the snapshots' repetition", () => {
  const activity = [
    { type: "team/artifact", taskId: "app", revision: 1, summary: "brief · Road shop" },
    { type: "team/artifact", taskId: "orders", revision: 3, summary: "task · Write orders" },
    { type: "team/task", taskId: "orders", revision: 4, at: "2026-12-18T10:00:05Z", summary: "claim · coordinator" },
    { type: "team/stage", revision: 10, at: "2026-12-18T10:00:01Z", summary: "design" },
    { type: "team/task", revision: 11, at: "2026-12-18T10:00:01Z", summary: "" },
    { type: "team/roster", revision: 12, at: "2026-12-18T10:00:01Z", summary: "" },
    { type: "team/stage", revision: 13, at: "2026-12-18T10:00:02Z", summary: "design" },
    { type: "team/stage", revision: 14, at: "2026-12-18T10:00:03Z", summary: "awaiting_design_approval" },
    { type: "team/qa", revision: 15, at: "2026-12-18T10:00:09Z", summary: '{"outcome":"blocked","summary":"orders.txt has no road total","blockers":[]}' },
    { type: "team/qa", revision: 16, at: "2026-12-18T10:00:10Z", summary: '{"outcome":"blocked","summary":"orders.txt has no road total","blockers":[]}' },
  ];
  const rows = timeline(activity, (ms) => new Date(ms).toISOString().slice(11, 19));
  assert.deepEqual(
    rows.map((r) => [r.who, r.what, r.when]),
    [
      ["Coordinator", "saved the brief: Road shop", ""],
      ["Coordinator", "saved task orders: Write orders", ""],
      ["Team", "moved to the stage design", "10:00:01"],
      ["Team", "moved to the stage awaiting design approval", "10:00:03"],
      ["Coordinator", "claimed task orders", "10:00:05"],
      ["QA", "orders.txt has no road total", "10:00:09"],
    ],
  );
});

test("live events: the team's snapshots and the workers' progress refresh the panel, streamed text does not", () => {
  const cases: [unknown, boolean][] = [
    [{ type: "team/stage", data: { stage: "design" } }, true],
    [{ type: "team/approval" }, true],
    [{ type: "agent/start", parentAgentId: "agent-root" }, true],
    [{ type: "agent/step" }, true],
    [{ type: "agent/end" }, true],
    [{ type: "agent/message" }, false],
    [{ type: "agent/toolOutput" }, false],
    [{ type: "agent/usage" }, false],
    [{}, false],
    [null, false],
    ["team/stage", false],
  ];
  for (const [ev, want] of cases) assert.equal(changesTeamPanel(ev), want, JSON.stringify(ev));
});
