// Small text rules of the interface.

// A typed folder path: trimmed, without trailing slashes (the root stays "/").
export function cleanTypedPath(input: string): string {
  const t = input.trim();
  const s = t.replace(/\/+$/, "");
  return s === "" && t.startsWith("/") ? "/" : s;
}

// An approval scope "kind:detail" reads as "kind · detail".
export function formatScope(scope: string): string {
  const i = scope.indexOf(":");
  if (i <= 0 || i === scope.length - 1) return scope;
  return `${scope.slice(0, i)} · ${scope.slice(i + 1)}`;
}

// What the diff view's copy action writes: the target, then each line with
// "+", "-" or a blank in front; gap lines stay empty.
export function diffCopyText(target: string, lines: readonly { kind: string; text: string }[] | null): string {
  const out = [target];
  for (const l of lines ?? []) {
    if (l.kind === "gap") out.push("");
    else if (l.kind === "add") out.push("+" + l.text);
    else if (l.kind === "del") out.push("-" + l.text);
    else out.push(" " + l.text);
  }
  return out.join("\n");
}

// Tokens per second from decoded tokens and decode milliseconds.
export function tokensPerSecond(tokens: number, ms: number): number {
  if (!(tokens > 0) || !(ms > 0)) return 0;
  return tokens / (ms / 1000);
}

// "4s", "1m 05s", "1h 02m".
export function formatElapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${String(s % 60).padStart(2, "0")}s`;
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, "0")}m`;
}

// The argument a tool row shows beside its name.
export function keyArgument(tool: string, args: string): string {
  let v: unknown;
  try {
    v = JSON.parse(args);
  } catch {
    return args.length > 120 ? args.slice(0, 120) + "…" : args;
  }
  if (typeof v !== "object" || v === null) return "";
  const r = v as Record<string, unknown>;
  if (tool === "team") return teamAction(r);
  const order =
    tool === "bash" || tool === "terminal"
      ? ["command", "cmd", "name"]
      : ["path", "file", "pattern", "url", "query", "command", "description", "id"];
  for (const k of order) {
    if (typeof r[k] === "string" && r[k] !== "") {
      const s = r[k].split("\n")[0];
      return s.length > 160 ? s.slice(0, 160) + "…" : s;
    }
  }
  return "";
}

// A call of the team tool reads as what it does: every call names the same
// tool, and its ids alone ("app") say nothing.
function teamAction(r: Record<string, unknown>): string {
  const text = (k: string) => (typeof r[k] === "string" ? r[k].trim() : "");
  const join = (...parts: string[]) => parts.filter((p) => p !== "").join(" ");
  const action = text("action");
  switch (action) {
    case "status":
      return "status";
    case "environment":
      return "check the toolchain";
    case "artifact":
      return join("read", text("kind") || "contract", text("kind") === "task" ? text("id") : "");
    case "save":
      return join("save", text("kind") || "contract", text("kind") === "task" ? text("id") : "");
    case "reference":
      return join("read reference", text("path"));
    case "attach_reference":
      return join("attach reference", text("path"));
    case "research": {
      const jobs = Array.isArray(r.jobs) ? r.jobs.length : 0;
      return jobs > 1 ? `research (${jobs} jobs)` : "research";
    }
    case "run":
      return join("run", text("id"));
    case "repair":
      return join("repair", text("id"), text("qa_id") ? `from QA ${text("qa_id")}` : "");
    default:
      return action;
  }
}

// A file path a tool call names, for the preview.
export function toolPath(args: string): string {
  try {
    const v: unknown = JSON.parse(args);
    if (v && typeof v === "object" && "path" in v && typeof v.path === "string") return v.path;
  } catch {
    // no path
  }
  return "";
}

// A call the permission policy, a reviewer or the person refused: its result
// is the policy's refusal, which begins with these words. Tools begin their
// own errors with their name, so no tool's failure reads this way.
export function deniedCall(block: { isError: boolean; output: string }): boolean {
  return block.isError && block.output.startsWith("Permission denied:");
}
