// Checks of the polled turn transport's replies. A reply that fails any check
// fails the turn with UNREADABLE.
import type { StreamEvent } from "./types";

export const UNREADABLE = "Brevon AI returned an unreadable response.";
export const MAX_POLL_EVENTS = 256;
export const MAX_POLL_CHARS = 1_048_576;

export interface PollHandle {
  handle: string;
  after: number;
}

// The 202 reply that offers the polled transport, or null.
export function parsePollHandle(body: unknown): PollHandle | null {
  if (!isObject(body)) return null;
  if (body.transport !== "poll") return null;
  if (typeof body.handle !== "string" || !/^[0-9a-f]{64}$/.test(body.handle)) return null;
  if (body.after !== 0) return null;
  return { handle: body.handle, after: 0 };
}

export interface PollBatch {
  events: StreamEvent[];
  done: boolean;
  after: number;
  error?: string;
}

// Validates one poll reply (its raw text) against the cursor the client sent.
export function parsePollReply(text: string, last: number): PollBatch | null {
  if (text.length > MAX_POLL_CHARS) return null;
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(body)) return null;
  const { events, done, after } = body;
  if (!Array.isArray(events) || events.length > MAX_POLL_EVENTS) return null;
  if (typeof done !== "boolean") return null;
  if (typeof after !== "number" || !Number.isSafeInteger(after) || after < last) return null;
  let error: string | undefined;
  if ("error" in body && body.error !== undefined) {
    if (typeof body.error !== "string") return null;
    if (body.error !== "") error = body.error;
  }
  const out: StreamEvent[] = [];
  let seq = last;
  for (const e of events) {
    if (!isObject(e)) return null;
    if (e.seq !== seq + 1) return null;
    if (typeof e.event !== "string" || e.event === "") return null;
    const data = e.data;
    if (data !== null && !isObject(data)) return null;
    seq = e.seq;
    out.push({ event: e.event, data });
  }
  if (after !== seq) return null;
  return { events: out, done, after, error };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
