// The effect of one turn-stream event on the assistant message it belongs to.
// Pure: every change gives new records and leaves the old ones untouched.
import type { Block, ClientMessage, MessageStatus, StepMark, StreamEvent, ToolBlock, ToolStatus, Worker } from "./types";
import { asObject, num, parseDiff, str, type Data } from "./values";

export const MAX_TOOL_OUTPUT = 131_072;

function obj(v: unknown): Data {
  return asObject(v) ?? {};
}

export function keepTail(s: string, max = MAX_TOOL_OUTPUT): string {
  return s.length > max ? s.slice(s.length - max) : s;
}

export function newAssistant(id: string): ClientMessage {
  return { id, role: "assistant", text: "", blocks: [], status: "running", reasoning: 0 };
}

export function newUser(id: string, text: string, steering = false): ClientMessage {
  const m: ClientMessage = { id, role: "user", text, blocks: [{ kind: "text", text }], status: "completed", reasoning: -1 };
  if (steering) m.steering = true;
  return m;
}

function replaceBlock(blocks: Block[], index: number, block: Block): Block[] {
  const next = blocks.slice();
  next[index] = block;
  return next;
}

function lastIndex(blocks: readonly Block[], pred: (b: Block) => boolean): number {
  for (let i = blocks.length - 1; i >= 0; i--) if (pred(blocks[i])) return i;
  return -1;
}

function doneStatus(d: Data): MessageStatus {
  if (d.pause !== undefined && d.pause !== null) return "paused";
  if (typeof d.error === "string" && d.error !== "") return "failed";
  if (Array.isArray(d.warnings) && d.warnings.length > 0) return "partial";
  return "completed";
}

// Adjacent "delta" events as one: a fast stream delivers dozens per read,
// and each applied alone would copy the message and the transcript again.
export function coalesceDeltas(events: StreamEvent[]): StreamEvent[] {
  const out: StreamEvent[] = [];
  let parts: string[] = [];
  const flush = () => {
    if (parts.length === 0) return;
    out.push({ event: "delta", data: { text: parts.join("") } });
    parts = [];
  };
  for (const ev of events) {
    if (ev.event === "delta") {
      parts.push(str(obj(ev.data).text));
    } else {
      flush();
      out.push(ev);
    }
  }
  flush();
  return out;
}

// Applies an event to the message. Events that concern the run rather than
// the message ("started", "approval", "steered") leave it as it is.
export function applyToAssistant(msg: ClientMessage, name: string, raw: unknown, now: () => string = nowISO): ClientMessage {
  const d = obj(raw);
  // The same step again: its request was retried, and the retry's text
  // replaces what the failed attempt showed, once the retry shows something.
  // Until then the failed attempt's text stays: a model server that went
  // away keeps failing, and the server keeps that text as the answer.
  if (msg.retrying && msg.stepMark && (name === "delta" || name === "tool" || name === "done" || name === "step")) {
    if (name !== "step" || (num(d.step) ?? 0) !== msg.steps) msg = { ...backToMark(msg, msg.stepMark), retrying: false };
  }
  switch (name) {
    case "step": {
      const step = num(d.step);
      if (step === undefined || step === 0) return msg;
      if (step === msg.steps && msg.stepMark) return msg.retrying ? msg : { ...msg, retrying: true };
      return { ...msg, steps: step, stepMark: markOf(msg) };
    }
    case "reasoning": {
      if (msg.reasoning < 0) return msg;
      return { ...msg, reasoning: msg.reasoning + str(d.text).length };
    }
    case "delta": {
      const text = str(d.text);
      if (text === "") return msg;
      const blocks = msg.blocks;
      const last = blocks[blocks.length - 1];
      const nextBlocks =
        last && last.kind === "text"
          ? replaceBlock(blocks, blocks.length - 1, { kind: "text", text: last.text + text })
          : [...blocks, { kind: "text", text } as Block];
      return { ...msg, text: msg.text + text, blocks: nextBlocks };
    }
    case "usage": {
      const out = num(d.outputTokens) ?? 0;
      const ms = num(d.decodeMs) ?? 0;
      let next = msg;
      if (out > 0) next = { ...next, outputTokens: (next.outputTokens ?? 0) + out };
      if (ms > 0) next = { ...next, streamSeconds: (next.streamSeconds ?? 0) + ms / 1000 };
      return next;
    }
    case "task": {
      const description = str(d.description) || "Worker";
      const worker: Worker = { description, step: num(d.step) ?? 0, status: str(d.status) || "running" };
      const workers = (msg.workers ?? []).slice();
      const i = workers.findIndex((w) => w.description === description);
      if (i >= 0) workers[i] = worker;
      else workers.push(worker);
      return { ...msg, workers };
    }
    case "tool": {
      const callId = str(d.callId) || str(d.id);
      const block: ToolBlock = {
        kind: "tool",
        id: callId || `tool-${msg.blocks.length}`,
        callId,
        tool: str(d.name) || str(d.tool) || "tool",
        arguments: typeof d.arguments === "string" ? d.arguments : d.arguments === undefined ? "" : JSON.stringify(d.arguments),
        output: "",
        isError: false,
        status: "running",
        startedAt: str(d.startedAt) || now(),
      };
      return { ...msg, blocks: [...msg.blocks, block] };
    }
    case "tool_output": {
      const callId = str(d.callId);
      const chunk = str(d.chunk) || str(d.output);
      const i = lastIndex(msg.blocks, (b) => b.kind === "tool" && b.callId === callId);
      if (i < 0 || chunk === "") return msg;
      const b = msg.blocks[i] as ToolBlock;
      const status: ToolStatus = b.status === "waiting" ? "running" : b.status;
      return { ...msg, blocks: replaceBlock(msg.blocks, i, { ...b, output: keepTail(b.output + chunk), status }) };
    }
    case "tool_result": {
      const callId = str(d.callId);
      const i = callId
        ? lastIndex(msg.blocks, (b) => b.kind === "tool" && b.callId === callId)
        : lastIndex(msg.blocks, (b) => b.kind === "tool" && b.output === "");
      if (i < 0) return msg;
      const b = msg.blocks[i] as ToolBlock;
      const isError = d.isError === true;
      const status: ToolStatus = str(d.status) === "stopped" ? "stopped" : isError ? "error" : "done";
      const next: ToolBlock = {
        ...b,
        output: keepTail(typeof d.output === "string" ? d.output : b.output),
        isError,
        status,
        exitCode: num(d.exitCode),
        durationMs: num(d.durationMs),
        finishedAt: str(d.finishedAt) || now(),
      };
      return { ...msg, blocks: replaceBlock(msg.blocks, i, next) };
    }
    case "diff":
      return { ...msg, blocks: [...msg.blocks, { kind: "diff", diff: parseDiff(d) }] };
    case "done": {
      const next: ClientMessage = { ...msg, status: doneStatus(d), reasoning: -1 };
      if (typeof d.error === "string" && d.error !== "") next.error = d.error;
      if (Array.isArray(d.warnings)) next.warnings = d.warnings.filter((w): w is string => typeof w === "string");
      if (num(d.steps) !== undefined) next.steps = num(d.steps);
      if (num(d.toolCalls) !== undefined) next.toolCalls = num(d.toolCalls);
      if (num(d.cacheHit) !== undefined) next.cacheHit = num(d.cacheHit);
      if (d.pause !== undefined && d.pause !== null) next.pause = obj(d.pause);
      return settleTools(next, "done");
    }
    case "interrupted":
      return settleTools({ ...msg, status: "stopped", interrupted: true, reasoning: -1 }, "stopped");
    case "error":
      return settleTools(
        { ...msg, status: "failed", error: str(d.error) || "Brevon AI could not finish this turn.", reasoning: -1 },
        "stopped",
      );
    case "activity":
      return applyActivity(msg, d);
    default:
      return msg;
  }
}

function markOf(msg: ClientMessage): StepMark {
  const last = msg.blocks[msg.blocks.length - 1];
  return { text: msg.text.length, blocks: msg.blocks.length, lastText: last && last.kind === "text" ? last.text.length : 0 };
}

function backToMark(msg: ClientMessage, mark: StepMark): ClientMessage {
  if (msg.text.length === mark.text && msg.blocks.length === mark.blocks) {
    const last = msg.blocks[msg.blocks.length - 1];
    if (!last || last.kind !== "text" || last.text.length === mark.lastText) return msg;
  }
  const blocks = msg.blocks.slice(0, mark.blocks);
  const last = blocks[blocks.length - 1];
  if (last && last.kind === "text" && last.text.length > mark.lastText) {
    blocks[blocks.length - 1] = { kind: "text", text: last.text.slice(0, mark.lastText) };
  }
  return { ...msg, text: msg.text.slice(0, mark.text), blocks };
}

// Tool rows still running when the turn ends cannot finish any more.
function settleTools(msg: ClientMessage, how: "done" | "stopped"): ClientMessage {
  if (!msg.blocks.some((b) => b.kind === "tool" && (b.status === "running" || b.status === "waiting" || b.status === "queued"))) {
    return msg;
  }
  const blocks = msg.blocks.map((b) =>
    b.kind === "tool" && (b.status === "running" || b.status === "waiting" || b.status === "queued")
      ? { ...b, status: (how === "done" ? "done" : "stopped") as ToolStatus }
      : b,
  );
  return { ...msg, blocks };
}

// Activity of the turn's main agent (no parent) that shows in its message.
export function applyActivity(msg: ClientMessage, ev: Data): ClientMessage {
  const parent = ev.parentAgentId;
  if (parent !== null && parent !== undefined && parent !== "") return msg;
  const type = str(ev.type);
  const data = obj(ev.data);
  if (type === "agent/wait") {
    const callId = str(data.callId);
    if (!callId) return msg;
    const i = lastIndex(msg.blocks, (b) => b.kind === "tool" && b.callId === callId);
    if (i < 0) return msg;
    const b = msg.blocks[i] as ToolBlock;
    if (b.status !== "running" && b.status !== "queued") return msg;
    return { ...msg, blocks: replaceBlock(msg.blocks, i, { ...b, status: "waiting" }) };
  }
  if (type === "agent/status" && str(data.status) === "running") {
    if (!msg.blocks.some((b) => b.kind === "tool" && b.status === "waiting")) return msg;
    return {
      ...msg,
      blocks: msg.blocks.map((b) => (b.kind === "tool" && b.status === "waiting" ? { ...b, status: "running" as ToolStatus } : b)),
    };
  }
  if (type === "skill/invoked") {
    const id = str(ev.id);
    if (id && msg.blocks.some((b) => b.kind === "skill" && b.id === id)) return msg;
    return {
      ...msg,
      blocks: [
        ...msg.blocks,
        { kind: "skill", id: id || `skill-${msg.blocks.length}`, name: str(data.name) || "Installed skill", origin: str(data.id), at: str(ev.at) },
      ],
    };
  }
  return msg;
}

// True for the first start of a child agent: the agents panel opens for it.
export function isChildStart(ev: unknown): boolean {
  const d = obj(ev);
  const parent = d.parentAgentId;
  return str(d.type) === "agent/start" && typeof parent === "string" && parent !== "";
}

// The approval an "approval" event asks for, without its client keys.
export function approvalFrom(raw: unknown, runTurnId: string) {
  const d = obj(raw);
  return {
    turnId: str(d.turnId) || runTurnId,
    tool: str(d.tool) || "action",
    preview: str(d.preview),
    command: str(d.command),
    change: str(d.change),
    oneTimeOnly: d.oneTimeOnly === true,
    riskReason: str(d.riskReason),
    scope: str(d.scope),
  };
}

function nowISO(): string {
  return new Date().toISOString();
}
