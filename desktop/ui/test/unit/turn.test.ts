import assert from "node:assert/strict";
import { test } from "node:test";
import { applyToAssistant, approvalFrom, coalesceDeltas, MAX_TOOL_OUTPUT, newAssistant, newUser } from "../../src/lib/events";
import { chooseModel, chooseSignedOut, modelName, parseModels, signedOutModels } from "../../src/lib/models";
import { damageNotice, mapTranscript, pauseResumeText, stableKeys } from "../../src/lib/transcript";
import { cleanTypedPath, deniedCall, diffCopyText, formatScope, keyArgument, tokensPerSecond } from "../../src/lib/text";
import { nextAfter } from "../../src/lib/teamflow";
import type { ClientMessage, StreamEvent, ToolBlock } from "../../src/lib/types";

const at = () => "2024-01-01T00:00:00Z";

function play(events: [string, unknown][]): ClientMessage {
  return events.reduce((m, [name, data]) => applyToAssistant(m, name, data, at), newAssistant("m-assistant-1"));
}

function tools(m: ClientMessage): ToolBlock[] {
  return m.blocks.filter((b): b is ToolBlock => b.kind === "tool");
}

test("stream events: a read's adjacent deltas applied as one leave the message as applied one by one", () => {
  const ev = (event: string, data: unknown): StreamEvent => ({ event, data });
  const cases: [string, StreamEvent[], number][] = [
    ["only deltas", [ev("delta", { text: "a" }), ev("delta", { text: "b" }), ev("delta", { text: "c" })], 1],
    ["a tool between two runs of text", [ev("delta", { text: "a" }), ev("tool", { callId: "c", name: "bash" }), ev("delta", { text: "b" }), ev("delta", { text: "c" })], 3],
    ["empty and unreadable deltas", [ev("delta", { text: "" }), ev("delta", null), ev("delta", { text: 5 }), ev("delta", { text: "x" })], 1],
    ["a step that takes the text back", [ev("step", { step: 1 }), ev("delta", { text: "lost" }), ev("step", { step: 1 }), ev("delta", { text: "kept" }), ev("done", {})], 5],
    ["nothing", [], 0],
  ];
  for (const [name, events, count] of cases) {
    const coalesced = coalesceDeltas(events);
    assert.equal(coalesced.length, count, name);
    const one = (list: StreamEvent[]) => play(list.map((e) => [e.event, e.data] as [string, unknown]));
    assert.deepEqual(one(coalesced), one(events), name);
  }
});

test("stream events: text, tools, output and results", () => {
  const m = play([
    ["delta", { text: "Hel" }],
    ["delta", { text: "lo" }],
    ["tool", { callId: "c1", name: "bash", arguments: '{"command":"ls"}', startedAt: "t0" }],
    ["tool", { id: "c2", tool: "read", arguments: "{}" }],
    ["tool_output", { callId: "c1", chunk: "a\n" }],
    ["tool_output", { callId: "c1", output: "b\n" }],
    ["tool_result", { callId: "c1", output: "a\nb\n", isError: false, exitCode: 0, durationMs: 5, finishedAt: "t1" }],
    // no call id: the most recent tool block without output
    ["tool_result", { output: "file text", isError: true }],
    ["delta", { text: " again" }],
  ]);
  assert.equal(m.text, "Hello again");
  assert.deepEqual(
    m.blocks.map((b) => b.kind),
    ["text", "tool", "tool", "text"],
  );
  const [a, b] = tools(m);
  assert.deepEqual([a.callId, a.tool, a.status, a.output, a.exitCode, a.startedAt], ["c1", "bash", "done", "a\nb\n", 0, "t0"]);
  assert.deepEqual([b.callId, b.tool, b.status, b.output, b.isError], ["c2", "read", "error", "file text", true]);
  const stopped = play([["tool", { callId: "c" }], ["tool_result", { callId: "c", status: "stopped" }]]);
  assert.equal(tools(stopped)[0].status, "stopped");
  assert.equal(tools(play([["tool", {}]]))[0].tool, "tool");
});

test("stream events: tool output keeps its last 131,072 characters and wakes a waiting block", () => {
  const big = "x".repeat(MAX_TOOL_OUTPUT);
  const m = play([
    ["tool", { callId: "c" }],
    ["activity", { parentAgentId: null, type: "agent/wait", data: { callId: "c" } }],
    ["tool_output", { callId: "c", chunk: "HEAD" + big }],
  ]);
  const t = tools(m)[0];
  assert.equal(t.output.length, MAX_TOOL_OUTPUT);
  assert.equal(t.output.startsWith("HEAD"), false);
  assert.equal(t.status, "running");
});

test("stream events: the end of a turn", () => {
  const cases: [string, [string, unknown], string][] = [
    ["completed", ["done", { text: "", steps: 2, toolCalls: 1, cacheHit: 0.5, stopped: false }], "completed"],
    ["paused", ["done", { pause: { reason: "limit" }, error: "x" }], "paused"],
    ["failed", ["done", { error: "Brevon AI could not complete this task." }], "failed"],
    ["partial", ["done", { warnings: ["verification failed"] }], "partial"],
    ["interrupted", ["interrupted", null], "stopped"],
    ["error", ["error", { error: "Brevon AI could not complete this turn. Please try again.", requestId: "t" }], "failed"],
  ];
  for (const [name, ev, status] of cases) {
    const m = play([["reasoning", { text: "abc" }], ["tool", { callId: "c" }], ev]);
    assert.equal(m.status, status, name);
    assert.equal(m.reasoning, -1, name);
    assert.notEqual(tools(m)[0].status, "running", name);
  }
  assert.equal(play([["error", {}]]).error, "Brevon AI could not finish this turn.");
  assert.equal(play([["interrupted", null]]).interrupted, true);
  const done = play([["done", { steps: 3, toolCalls: 2, cacheHit: 0.25, warnings: ["w"] }]]);
  assert.deepEqual([done.steps, done.toolCalls, done.cacheHit, done.warnings], [3, 2, 0.25, ["w"]]);
});

test("stream events: usage, workers, steps, reasoning, diffs and activity", () => {
  const m = play([
    ["step", { step: 0, limit: 100 }],
    ["step", { step: 2, limit: 0 }],
    ["reasoning", { text: "12345" }],
    ["usage", { outputTokens: 40, decodeMs: 500 }],
    ["usage", { outputTokens: 0, decodeMs: 0 }],
    ["usage", { outputTokens: 10, decodeMs: 250 }],
    ["task", { description: "Survey", step: 1 }],
    ["task", { description: "Survey", step: 4, status: "done" }],
    ["task", { step: 1 }],
    ["diff", { target: "a.go", added: 1, removed: 0, lines: null }],
    ["diff", { target: "orders.txt", added: 1, removed: 0, lines: null, worktree: "orders" }],
    ["diff", { target: "b.go", added: 1, removed: 0, lines: null, worktree: "" }],
    ["tool", { callId: "c" }],
    ["activity", { parentAgentId: "agent-x", type: "agent/wait", data: { callId: "c" } }],
    ["activity", { parentAgentId: null, id: "agent-r-7", type: "skill/invoked", at: "t", data: { id: "pdf", name: "" } }],
    ["activity", { parentAgentId: null, id: "agent-r-7", type: "skill/invoked", at: "t", data: { id: "pdf", name: "PDF" } }],
  ]);
  assert.equal(m.steps, 2);
  assert.equal(m.reasoning, 5);
  assert.equal(m.outputTokens, 50);
  assert.equal(m.streamSeconds, 0.75);
  assert.deepEqual(m.workers, [
    { description: "Survey", step: 4, status: "done" },
    { description: "Worker", step: 1, status: "running" },
  ]);
  assert.equal(tools(m)[0].status, "running", "a child agent's wait does not touch the main agent's blocks");
  const skills = m.blocks.filter((b) => b.kind === "skill");
  assert.deepEqual(skills, [{ kind: "skill", id: "agent-r-7", name: "Installed skill", origin: "pdf", at: "t" }]);
  // A team worker's change names its task's worktree; a change to the project names none.
  assert.deepEqual(
    m.blocks.filter((b) => b.kind === "diff"),
    [
      { kind: "diff", diff: { target: "a.go", added: 1, removed: 0, lines: null } },
      { kind: "diff", diff: { target: "orders.txt", added: 1, removed: 0, lines: null, worktree: "orders" } },
      { kind: "diff", diff: { target: "b.go", added: 1, removed: 0, lines: null } },
    ],
  );
  const waiting = play([
    ["tool", { callId: "c" }],
    ["activity", { parentAgentId: null, type: "agent/wait", data: { callId: "c" } }],
  ]);
  assert.equal(tools(waiting)[0].status, "waiting");
  const resumed = applyToAssistant(waiting, "activity", { parentAgentId: null, type: "agent/status", data: { status: "running" } });
  assert.equal(tools(resumed)[0].status, "running");
  assert.equal(tokensPerSecond(50, 500), 100);
  assert.equal(tokensPerSecond(50, 0), 0);
});

test("stream events: a retried step replaces what its failed attempt showed", () => {
  const m = play([
    ["step", { step: 1 }],
    ["delta", { text: "Let me look." }],
    ["tool", { callId: "c1", name: "read" }],
    ["tool_result", { callId: "c1", output: "x" }],
    ["step", { step: 2 }],
    ["delta", { text: "The tide turns at " }],
    ["step", { step: 2 }],
    ["delta", { text: "The tide turns at six." }],
  ]);
  assert.equal(m.text, "Let me look.The tide turns at six.");
  assert.deepEqual(
    m.blocks.map((b) => (b.kind === "text" ? b.text : b.kind)),
    ["Let me look.", "tool", "The tide turns at six."],
  );
  // A retry within a text block keeps the text from before the step.
  const same = play([
    ["step", { step: 1 }],
    ["delta", { text: "A" }],
    ["step", { step: 2 }],
    ["delta", { text: "B" }],
    ["step", { step: 2 }],
    ["delta", { text: "C" }],
  ]);
  assert.deepEqual([same.text, same.blocks.length, (same.blocks[0] as { text: string }).text], ["AC", 1, "AC"]);
  // Retries that fail before their first word leave the text on screen, as
  // the server keeps it; a retry that answers with a tool call alone, or
  // with nothing, still takes it back.
  const cases: [string, [string, unknown][], string, string[]][] = [
    ["every retry fails", [["step", { step: 1 }], ["step", { step: 1 }], ["error", { error: "gone" }]], "Half an answer", ["Half an answer"]],
    ["a retry calls a tool", [["step", { step: 1 }], ["tool", { callId: "c" }]], "", ["tool"]],
    ["a retry answers nothing", [["step", { step: 1 }], ["done", {}]], "", []],
  ];
  for (const [name, tail, text, blocks] of cases) {
    const m = play([["step", { step: 1 }], ["delta", { text: "Half an answer" }], ...tail]);
    assert.equal(m.text, text, name);
    assert.deepEqual(m.blocks.map((b) => (b.kind === "text" ? b.text : b.kind)), blocks, name);
  }
});

test("approval requests take the run's turn id and defaults", () => {
  assert.deepEqual(approvalFrom({ command: "rm -rf build", oneTimeOnly: true }, "turn-A"), {
    turnId: "turn-A",
    tool: "action",
    preview: "",
    command: "rm -rf build",
    change: "",
    oneTimeOnly: true,
    riskReason: "",
    scope: "",
  });
  assert.equal(approvalFrom({ turnId: "turn-B" }, "turn-A").turnId, "turn-B");
  assert.equal(approvalFrom({ tool: "write", command: "a.txt", change: "hello\n" }, "turn-A").change, "hello\n");
  assert.equal(formatScope("bash:npm test"), "bash · npm test");
  assert.equal(formatScope("plain"), "plain");
  // A refused call reads as denied, not as a failure of the tool.
  assert.equal(deniedCall({ isError: true, output: "Permission denied: write was not run because the user declined this call." }), true);
  assert.equal(deniedCall({ isError: true, output: "read: a.txt: Permission denied" }), false);
  assert.equal(deniedCall({ isError: false, output: "Permission denied: quoted in a file" }), false);
});

test("transcripts: ids, roles, blocks and status", () => {
  const msgs = mapTranscript({
    messages: [
      { role: "user", text: "hi", seq: 1, blocks: [{ kind: "text", text: "hi" }] },
      {
        role: "assistant",
        text: "ok",
        seq: 2,
        blocks: [
          { kind: "text", text: "ok" },
          { kind: "tool", id: "c1", tool: "write", arguments: "{}", status: "failed", isError: true },
          { kind: "diff", diff: { callId: "c1", target: "a", added: 1, removed: 0, lines: [{ kind: "add", text: "x" }] } },
          { kind: "diff" },
          { kind: "image" },
          { kind: "skill", id: "e1", skillId: "pdf" },
        ],
        review: { status: "done", summary: { steps: 3, toolCalls: 1, outputTokens: 42 }, warnings: ["w"] },
      },
      { role: "system-note", text: "", seq: 3, isError: true },
      { role: "assistant", text: "", seq: 4, review: { status: "running" } },
      { role: "assistant", text: "Half", seq: 5, cutOff: true, review: { status: "interrupted", error: "Brevon AI could not complete this task." } },
      { role: "assistant", text: "", seq: 6, review: { status: "done", pause: { reason: "limit" }, error: "x" } },
      { role: "user", text: "more", seq: 7, steering: true },
      { role: "assistant", text: "", seq: 7, review: { status: "interrupted", stopped: true } },
    ],
  });
  assert.deepEqual(
    msgs.map((m) => [m.id, m.role, m.status, m.reasoning]),
    [
      ["m-1-user", "user", "completed", -1],
      ["m-2-assistant", "assistant", "completed", -1],
      ["m-3-assistant", "assistant", "failed", -1],
      ["m-4-assistant", "assistant", "running", 0],
      ["m-5-assistant", "assistant", "failed", -1],
      ["m-6-assistant", "assistant", "paused", -1],
      ["m-7-user", "user", "completed", -1],
      ["m-7-assistant", "assistant", "stopped", -1],
    ],
  );
  assert.equal(msgs[7].interrupted, true);
  assert.deepEqual(
    msgs[1].blocks.map((b) => b.kind),
    ["text", "tool", "diff", "skill"],
  );
  const tool = msgs[1].blocks[1] as ToolBlock;
  assert.deepEqual([tool.callId, tool.status], ["c1", "error"]);
  assert.deepEqual([msgs[1].steps, msgs[1].toolCalls, msgs[1].warnings, msgs[1].outputTokens], [3, 1, ["w"], 42]);
  assert.equal(msgs[6].steering, true);
  assert.deepEqual(msgs.map((m) => m.cutOff === true), [false, false, false, false, true, false, false, false]);
  assert.deepEqual(mapTranscript({ messages: null }), []);
});

test("transcripts: damage passed over in the conversation's file is told once, in the count's number", () => {
  assert.equal(damageNotice({ messages: [] }), "");
  assert.equal(damageNotice({ messages: [], damaged: 0 }), "");
  assert.equal(damageNotice(null), "");
  assert.equal(
    damageNotice({ messages: [], damaged: 1 }),
    "A damaged line in this conversation's file could not be read and was passed over; everything after it is shown.",
  );
  assert.equal(
    damageNotice({ messages: [], damaged: 3 }),
    "3 damaged lines in this conversation's file could not be read and were passed over; everything after them is shown.",
  );
});

test("transcripts: a message loaded again keeps its key when it reads the same or continues the answer that was streaming", () => {
  const user = newUser("m-user-1", "Question");
  const streaming = { ...newAssistant("m-assistant-1"), text: "Half an ans" };
  const shown = { messages: [user, streaming], keys: ["m-user-1", "m-assistant-1"] };
  const loaded = (text: string) => mapTranscript({ messages: [{ role: "user", text: "Question", seq: 1 }, { role: "assistant", text, seq: 2 }] });
  const cases: [string, ClientMessage[], string[]][] = [
    ["the streamed text whole", loaded("Half an ans"), ["m-user-1", "m-assistant-1"]],
    ["more than was shown", loaded("Half an answer, and the rest."), ["m-user-1", "m-assistant-1"]],
    ["another text", loaded("A different answer"), ["m-user-1", "m-2-assistant"]],
  ];
  for (const [name, messages, keys] of cases) assert.deepEqual(stableKeys(shown, messages), keys, name);
  // Only an answer still streaming may have grown since it was shown.
  const finished = { messages: [user, { ...streaming, status: "completed" as const }], keys: shown.keys };
  assert.deepEqual(stableKeys(finished, loaded("Half an answer")), ["m-user-1", "m-2-assistant"]);
  // A key that is taken goes to one message only.
  assert.deepEqual(stableKeys({ messages: [user], keys: ["m-user-1"] }, [user, { ...user }]), ["m-user-1", "m-user-1#1"]);
});

test("models: names, fallback and the chosen model", () => {
  assert.deepEqual([modelName("pro"), modelName("worker"), modelName("gpt-x")], ["Pro by Brevon AI", "Worker by Brevon AI", "Brevon AI"]);
  assert.deepEqual(parseModels({ models: [] }).map((m) => m.id), ["pro", "worker"]);
  const listed = parseModels({ models: [{ id: "fast", description: "d", reasoning: false }, { id: "" }, "x"] });
  assert.deepEqual(listed, [{ id: "fast", description: "d", reasoning: false, name: "Brevon AI" }]);
  assert.equal(chooseModel(listed, "fast"), "fast");
  assert.equal(chooseModel(listed, "gone"), "fast");
  assert.equal(chooseModel([], "gone"), "worker");
});

test("models: signed out, the configured model comes first and is chosen unless another was picked", () => {
  const configured = signedOutModels(" mock-model ");
  assert.deepEqual(configured.map((m) => [m.id, m.name]), [["mock-model", "mock-model"], ["pro", "Pro by Brevon AI"], ["worker", "Worker by Brevon AI"]]);
  assert.deepEqual(signedOutModels("worker").map((m) => m.id), ["worker", "pro"]);
  assert.deepEqual(signedOutModels("").map((m) => m.id), ["pro", "worker"]);
  assert.equal(chooseSignedOut(configured, ""), "mock-model");
  assert.equal(chooseSignedOut(configured, "pro"), "pro");
  assert.equal(chooseSignedOut(configured, "gone"), "mock-model");
});

test("typed paths and the diff copy text", () => {
  assert.equal(cleanTypedPath("  /home/me/proj///  "), "/home/me/proj");
  assert.equal(cleanTypedPath(" / "), "/");
  assert.equal(cleanTypedPath("   "), "");
  assert.equal(
    diffCopyText("src/a.ts", [
      { kind: "same", text: "a" },
      { kind: "del", text: "b" },
      { kind: "add", text: "c" },
      { kind: "gap", text: "ignored" },
      { kind: "same", text: "d" },
    ]),
    "src/a.ts\n a\n-b\n+c\n\n d",
  );
  assert.equal(diffCopyText("x", null), "x");
});

test("a team call's row reads as its action; other tools keep their key argument", () => {
  const cases: [string, unknown, string][] = [
    ["team", { action: "status" }, "status"],
    ["team", { action: "environment" }, "check the toolchain"],
    ["team", { action: "save", kind: "design", id: "app", content: { summary: "Calm" } }, "save design"],
    ["team", { action: "save", kind: "task", id: "orders", content: {} }, "save task orders"],
    ["team", { action: "save" }, "save contract"],
    ["team", { action: "artifact", kind: "spec", id: "app" }, "read spec"],
    ["team", { action: "reference", path: "refs/home.html" }, "read reference refs/home.html"],
    ["team", { action: "attach_reference", path: "/home/me/mockups" }, "attach reference /home/me/mockups"],
    ["team", { action: "research", jobs: ["a", "b"] }, "research (2 jobs)"],
    ["team", { action: "research", jobs: ["a"] }, "research"],
    ["team", { action: "run", id: "orders" }, "run orders"],
    ["team", { action: "repair", id: "orders", qa_id: "qa" }, "repair orders from QA qa"],
    ["team", { action: "launch" }, "launch"],
    ["team", { id: "app" }, ""],
    ["write", { path: "orders.txt", content: "x" }, "orders.txt"],
    ["bash", { command: "make test\nmore" }, "make test"],
  ];
  for (const [tool, args, want] of cases) assert.equal(keyArgument(tool, JSON.stringify(args)), want, JSON.stringify(args));
});

test("each approved gate of the team says what to ask next", () => {
  assert.match(nextAfter("design")?.note ?? "", /plan and the tasks/);
  assert.match(nextAfter("spec")?.placeholder ?? "", /build/);
  assert.match(nextAfter("release")?.note ?? "", /in the project/);
  assert.equal(nextAfter("toString"), null);
  assert.equal(nextAfter(""), null);
});

test("a paused turn says when it can resume only when the reset time is readable", () => {
  const at = "2026-12-18T03:00:00Z";
  assert.equal(pauseResumeText({ reason: "request_limit", window: "h5", resetsAt: at }), `You can resume after ${new Date(at).toLocaleString()}.`);
  assert.equal(pauseResumeText({ reason: "request_limit" }), "");
  assert.equal(pauseResumeText({ resetsAt: "soon" }), "");
  assert.equal(pauseResumeText(undefined), "");
});
