// A conversation view from GET /api/sessions/{id} as client messages.
import type { Block, ClientMessage, MessageStatus, Review, ToolStatus } from "./types";
import { asObject as obj, num, parseDiff, str, type Data } from "./values";

function toolStatus(s: string, isError: boolean): ToolStatus {
  switch (s) {
    case "failed":
    case "error":
      return "error";
    case "stopped":
      return "stopped";
    case "running":
    case "waiting":
    case "queued":
      return s;
    case "done":
      return "done";
    default:
      return isError ? "error" : "done";
  }
}

function mapBlock(raw: unknown): Block | null {
  const b = obj(raw);
  if (!b) return null;
  switch (b.kind) {
    case "text":
      return { kind: "text", text: str(b.text) };
    case "tool": {
      const id = str(b.id);
      const isError = b.isError === true;
      return {
        kind: "tool",
        id,
        callId: str(b.callId) || id,
        tool: str(b.tool) || str(b.name) || "tool",
        arguments: str(b.arguments),
        output: str(b.output),
        isError,
        status: toolStatus(str(b.status), isError),
        exitCode: num(b.exitCode),
        durationMs: num(b.durationMs),
        startedAt: str(b.startedAt) || undefined,
        finishedAt: str(b.finishedAt) || undefined,
      };
    }
    case "skill":
      return { kind: "skill", id: str(b.id), name: str(b.name) || "Installed skill", origin: str(b.skillId) || undefined, at: str(b.at) || undefined };
    case "diff": {
      const d = obj(b.diff);
      return d ? { kind: "diff", diff: parseDiff(d) } : null;
    }
    default:
      return null;
  }
}

function statusOf(view: Data, review: Review | undefined): MessageStatus {
  if (view.isError === true) return "failed";
  if (review && review.pause) return "paused";
  if (review && review.status === "running") return "running";
  if (review && typeof review.error === "string" && review.error !== "") return "failed";
  // A stopped turn keeps its mark after a reload, as it had while it ran.
  if (review && review.status === "interrupted") return "stopped";
  return "completed";
}

// The notice a conversation view asks for when its loading passed over
// damaged lines inside the conversation's file; "" when it did not.
export function damageNotice(reply: unknown): string {
  const n = num(obj(reply)?.damaged) ?? 0;
  if (n <= 0) return "";
  return n === 1
    ? "A damaged line in this conversation's file could not be read and was passed over; everything after it is shown."
    : `${n} damaged lines in this conversation's file could not be read and were passed over; everything after them is shown.`;
}

export function mapTranscript(reply: unknown): ClientMessage[] {
  const body = obj(reply);
  const list = body && Array.isArray(body.messages) ? body.messages : [];
  const out: ClientMessage[] = [];
  for (const raw of list) {
    const v = obj(raw);
    if (!v) continue;
    const role = v.role === "user" ? "user" : "assistant";
    const seq = num(v.seq) ?? out.length;
    const reviewData = obj(v.review);
    const review = reviewData ? (reviewData as Review) : undefined;
    const blocks = (Array.isArray(v.blocks) ? v.blocks : []).map(mapBlock).filter((b): b is Block => b !== null);
    const status = statusOf(v, review);
    const m: ClientMessage = {
      id: `m-${seq}-${role}`,
      role,
      text: str(v.text),
      blocks,
      status,
      reasoning: status === "running" ? 0 : -1,
    };
    if (review) {
      m.review = review;
      if (typeof review.error === "string" && review.error !== "") m.error = review.error;
      if (Array.isArray(review.warnings) && review.warnings.length) m.warnings = review.warnings;
      if (review.summary) {
        m.steps = num(review.summary.steps);
        m.toolCalls = num(review.summary.toolCalls);
        const tokens = num(review.summary.outputTokens);
        if (tokens !== undefined && tokens > 0) m.outputTokens = tokens;
      }
      if (review.pause) m.pause = review.pause;
    }
    if (status === "stopped") m.interrupted = true;
    if (v.cutOff === true) m.cutOff = true;
    if (v.steering === true) m.steering = true;
    out.push(m);
  }
  return out;
}

export interface ShownKeys {
  messages: ClientMessage[];
  keys: string[];
}

// Keys for the messages shown. The transcript loaded again at the end of a
// turn names every message anew; a message that reads the same in the same
// place keeps its key, and with it what is already rendered, instead of
// rendering a long answer again from nothing. So does an answer that was
// still streaming when last shown and that the loaded text continues: the
// load can land before the last deltas were shown.
export function stableKeys(before: ShownKeys, messages: ClientMessage[]): string[] {
  const used = new Set<string>();
  return messages.map((m, i) => {
    const p = before.messages[i];
    const same = p && (p.id === m.id || (p.role === m.role && (p.text === m.text || (p.status === "running" && m.text.startsWith(p.text)))));
    let key = same ? before.keys[i] : m.id;
    if (used.has(key)) key = `${m.id}#${i}`;
    used.add(key);
    return key;
  });
}

// When a turn that a spent allowance paused may go on, in the reader's own
// time; empty when the gateway did not say or said something unreadable.
export function pauseResumeText(pause: Record<string, unknown> | undefined): string {
  const at = pause && typeof pause.resetsAt === "string" ? pause.resetsAt : "";
  if (!at) return "";
  const when = new Date(at);
  if (Number.isNaN(when.getTime())) return "";
  return `You can resume after ${when.toLocaleString()}.`;
}
