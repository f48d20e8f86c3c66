// What the team panel shows, worked out from the team's records: contracts
// and workers' reports as readable text, what the current stage needs, and
// the activity as a timeline of who did what and when.

// One readable field of a contract: a text, a list of texts, or fields of
// its own.
export interface Field {
  label: string;
  text?: string;
  list?: string[];
  fields?: Field[];
}

export interface Contract {
  // The design's prototype page, when the contract has one.
  html: string;
  fields: Field[];
}

const NESTING = 4;

// "prototype_html" reads "Prototype html", "writeScopes" "Write scopes".
export function humanKey(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .trim()
    .toLowerCase();
  return words ? words[0].toUpperCase() + words.slice(1) : key;
}

function scalar(v: unknown): string | null {
  if (typeof v === "string") return v.trim() === "" ? null : v;
  if (typeof v === "number") return String(v);
  if (typeof v === "boolean") return v ? "yes" : "no";
  return null;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The label of an object in a list: its own id, name or title when it has
// one, else its place.
function itemLabel(o: Record<string, unknown>, i: number): { label: string; skip: string } {
  for (const k of ["id", "name", "title"]) {
    const s = scalar(o[k]);
    if (s !== null) return { label: s, skip: k };
  }
  return { label: String(i + 1), skip: "" };
}

function field(label: string, v: unknown, depth: number): Field | null {
  const s = scalar(v);
  if (s !== null) return { label, text: s };
  if (Array.isArray(v)) {
    if (v.length === 0) return null;
    if (v.every((x) => scalar(x) !== null)) return { label, list: v.map((x) => scalar(x) as string) };
    if (depth >= NESTING) return { label, text: JSON.stringify(v) };
    const fields: Field[] = [];
    v.forEach((x, i) => {
      if (isObject(x)) {
        const { label: l, skip } = itemLabel(x, i);
        const inner = fieldsOf(x, depth + 1, skip);
        if (inner.length) fields.push({ label: l, fields: inner });
        else fields.push({ label: String(i + 1), text: l });
      } else {
        const f = field(String(i + 1), x, depth + 1);
        if (f) fields.push(f);
      }
    });
    return fields.length ? { label, fields } : null;
  }
  if (isObject(v)) {
    if (depth >= NESTING) return { label, text: JSON.stringify(v) };
    const inner = fieldsOf(v, depth + 1, "");
    return inner.length ? { label, fields: inner } : null;
  }
  return null;
}

function fieldsOf(o: Record<string, unknown>, depth: number, skip: string): Field[] {
  const out: Field[] = [];
  for (const [k, v] of Object.entries(o)) {
    if (k === skip) continue;
    const f = field(humanKey(k), v, depth);
    if (f) out.push(f);
  }
  return out;
}

// A stored contract as readable fields; a design's prototype page apart.
export function readContract(content: unknown): Contract {
  if (!isObject(content)) {
    const f = field("Content", content, 0);
    return { html: "", fields: f ? [f] : [] };
  }
  const html = typeof content.prototype_html === "string" ? content.prototype_html : "";
  return { html, fields: fieldsOf(content, 0, "prototype_html") };
}

// What a prototype may load: nothing from outside the page itself. The frame
// that shows it runs no scripts; this keeps its styles, images and fonts from
// reaching any address.
export const PROTOTYPE_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; form-action 'none'; base-uri 'none'";

// The prototype as the frame's document, its policy first (after a doctype,
// which must stay first for the page to lay out as written).
export function prototypeDocument(html: string): string {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${PROTOTYPE_POLICY}">`;
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html);
  return doctype ? doctype[0] + meta + html.slice(doctype[0].length) : meta + html;
}

// A worker's completion report. Its stored output is the report's JSON,
// sometimes after a line the runner put before it.
export interface Report {
  lead: string;
  outcome: string;
  summary: string;
  blockers: string[];
}

function reportOf(v: unknown): Omit<Report, "lead"> | null {
  if (!isObject(v)) return null;
  const outcome = typeof v.outcome === "string" ? v.outcome : "";
  const summary = typeof v.summary === "string" ? v.summary : "";
  if (!outcome && !summary) return null;
  const blockers = Array.isArray(v.blockers) ? v.blockers.map(scalar).filter((b): b is string => b !== null) : [];
  return { outcome, summary, blockers };
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function readReport(text: string): Report {
  const whole = reportOf(parsed(text.trim()));
  if (whole) return { lead: "", ...whole };
  const at = text.search(/(^|\n)\s*\{/);
  if (at >= 0) {
    const brace = text.indexOf("{", at);
    const r = reportOf(parsed(text.slice(brace).trim()));
    if (r) return { lead: text.slice(0, brace).trim(), ...r };
  }
  return { lead: text.trim(), outcome: "", summary: "", blockers: [] };
}

// One recorded verification command.
export interface CheckRow {
  command: string;
  passed: boolean;
  final: boolean;
}

export function readChecks(v: unknown): CheckRow[] {
  if (!Array.isArray(v)) return [];
  const out: CheckRow[] = [];
  for (const c of v) {
    if (!isObject(c)) continue;
    const command = typeof c.command === "string" ? c.command : "";
    if (!command) continue;
    out.push({ command, passed: c.passed === true, final: c.final === true });
  }
  return out;
}

// What the Overview says about the stage: one sentence, the gate that waits
// for the person (if any), and the readiness errors that matter now, in
// warning colour only when they hold something up.
export interface StageNote {
  text: string;
  gate: string;
  heading: string;
  items: string[];
  blocking: boolean;
}

const DESIGN_STAGES = new Set(["discovery", "design", "awaiting_design_approval"]);
const PLAN_STAGES = new Set(["specification", "awaiting_spec_approval"]);

// Errors about the plan (the spec, review, tasks and their checks), which
// only matter once the design is approved.
const PLAN_ERRORS = [
  /^Spec /,
  /^This beta requires /,
  /^Integration .* has unresolved evidence$/,
  /^Review has blocking findings$/,
  /^Exactly one spec is required$/,
  /^A review artifact is required$/,
  /^Plan needs /,
  /^Dependency cycle at /,
  /^Missing dependency /,
  /^Foundation cannot have dependencies$/,
  /^Unknown requirement /,
  /^Uncovered requirement /,
  /^Requirement missing from independent QA: /,
  /: write path .* is a directory; list exact writable files$/,
  /: missing composer\.json; /,
  /: bootstrap version conflicts with /,
  / must depend on foundation$/,
  / must follow implementation /,
];

export function isPlanError(e: string): boolean {
  return PLAN_ERRORS.some((r) => r.test(e));
}

const SENTENCES: Record<string, string> = {
  discovery: "The coordinator is writing the brief.",
  design: "The coordinator is working on the design.",
  awaiting_design_approval: "The design waits for your approval.",
  specification: "The coordinator is writing the plan.",
  awaiting_spec_approval: "The plan waits for your approval.",
  foundation: "Workers are building the foundation task.",
  implementation: "Workers are building the approved plan.",
  delivery: "Every task passed; the coordinator is preparing the release.",
  awaiting_release_approval: "The release waits for your approval.",
  complete: "The release is approved; the team's work is done.",
  blocked: "The team is blocked until these are resolved:",
};

export function stageNote(stage: string, errors: readonly string[]): StageNote {
  const gate = stage.startsWith("awaiting_") && stage.endsWith("_approval") ? stage.slice("awaiting_".length, -"_approval".length) : "";
  let text = SENTENCES[stage] ?? "";
  let heading = "";
  let items: string[] = [];
  let blocking = false;
  if (stage === "blocked") {
    items = [...errors];
    blocking = items.length > 0;
  } else if (DESIGN_STAGES.has(stage)) {
    // The design approval refuses only a brief with open questions or a
    // contract that can no longer be read; the plan's requirements come later.
    items = errors.filter((e) => !isPlanError(e) && e !== "Exactly one brief and design are required");
    if (stage !== "awaiting_design_approval") items = errors.filter((e) => !isPlanError(e));
    blocking = stage === "awaiting_design_approval" && items.length > 0;
    heading = blocking ? "Before the design can be approved:" : "Still needed:";
  } else if (PLAN_STAGES.has(stage)) {
    items = [...errors];
    // The plan cannot be approved while any of these remain.
    blocking = stage === "awaiting_spec_approval" && items.length > 0;
    if (blocking) text = "The plan needs changes before you can approve it.";
    heading = blocking ? "Before the plan can be approved:" : "The plan still needs:";
  } else {
    items = [...errors];
    blocking = items.length > 0;
    heading = "Blocking the team:";
  }
  return { text, gate: blocking ? "" : gate, heading, items, blocking };
}

// One row of the activity timeline.
export interface TimelineRow {
  who: string;
  what: string;
  when: string;
  at: number;
}

export interface ActivityRecord {
  type: string;
  taskId?: string;
  revision?: number;
  at?: string;
  summary: string;
}

const KIND_WORDS: Record<string, string> = { spec: "plan", review: "plan review", integration: "integration notes", evidence: "evidence" };
const ACTION_WORDS: Record<string, string> = { claim: "claimed", release: "released", complete: "completed" };

function who(owner: string): string {
  if (!owner || owner === "coordinator") return "Coordinator";
  return owner;
}

function split(summary: string): [string, string] {
  const i = summary.indexOf(" · ");
  return i < 0 ? [summary, ""] : [summary.slice(0, i), summary.slice(i + 3)];
}

export function stageWords(stage: string): string {
  return stage.replace(/_/g, " ");
}

// The team's activity as rows in time order: the saved contracts and task
// controls, and of the live team events the changes of stage and QA's
// verdicts (the rest repeat what the other tabs show). Rows without a time
// keep their place after the timed row before them.
export function timeline(activity: readonly ActivityRecord[], formatTime: (ms: number) => string): TimelineRow[] {
  const rows: TimelineRow[] = [];
  let stage = "";
  let verdict = "";
  let last = -Infinity;
  for (const a of activity) {
    const t = a.at ? Date.parse(a.at) : NaN;
    const at = Number.isNaN(t) ? last : t;
    const when = Number.isNaN(t) ? "" : formatTime(t);
    const [head, tail] = split(a.summary);
    let row: Omit<TimelineRow, "at" | "when"> | null = null;
    if (a.type === "team/artifact") {
      const kind = KIND_WORDS[head] ?? head;
      const name = kind === "task" && a.taskId ? `task ${a.taskId}` : `the ${kind}`;
      row = { who: "Coordinator", what: tail ? `saved ${name}: ${tail}` : `saved ${name}` };
    } else if (a.type === "team/task" && a.summary) {
      row = { who: who(tail), what: `${ACTION_WORDS[head] ?? head} task ${a.taskId ?? ""}`.trim() };
    } else if (a.type === "team/stage") {
      if (a.summary && a.summary !== stage) {
        stage = a.summary;
        row = { who: "Team", what: `moved to the stage ${stageWords(a.summary)}` };
      }
    } else if (a.type === "team/qa") {
      // Every snapshot repeats the verdict: a row only when it changes.
      const r = readReport(a.summary);
      const text = r.summary || r.lead;
      if (text && text !== verdict) row = { who: "QA", what: text };
      verdict = text;
    }
    if (!Number.isNaN(t)) last = t;
    if (row) rows.push({ ...row, when, at });
  }
  // Stable: rows of one moment keep the order they came in.
  return rows.map((r, i) => ({ r, i })).sort((x, y) => x.r.at - y.r.at || x.i - y.i).map((x) => x.r);
}

// The live events after which the team panel reads the team again: the
// team's own snapshots and the workers' starts, steps, waits and ends. The
// rest (streamed text, tool output, usage) change nothing it shows.
const PANEL_AGENT_EVENTS = new Set(["agent/start", "agent/step", "agent/wait", "agent/status", "agent/end"]);

export function changesTeamPanel(event: unknown): boolean {
  const type = typeof event === "object" && event !== null ? (event as { type?: unknown }).type : undefined;
  return typeof type === "string" && (type.startsWith("team/") || PANEL_AGENT_EVENTS.has(type));
}
