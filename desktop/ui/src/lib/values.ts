// Lenient readers of JSON values that came from the server.
import type { DiffView } from "./types";

export type Data = Record<string, unknown>;

export function asObject(v: unknown): Data | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Data) : null;
}
export function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}
export function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
}

// A file change as the stream's "diff" event and the transcript's diff blocks carry it.
export function parseDiff(d: Data): DiffView {
  const diff: DiffView = {
    target: str(d.target),
    added: num(d.added) ?? 0,
    removed: num(d.removed) ?? 0,
    lines: Array.isArray(d.lines) ? (d.lines as DiffView["lines"]) : null,
  };
  if (typeof d.callId === "string") diff.callId = d.callId;
  if (typeof d.worktree === "string" && d.worktree !== "") diff.worktree = d.worktree;
  return diff;
}
