// The workspace overlay's rules that need no page: upload limits, the skill
// document, request bodies, sync counts and the shapes of workspace replies.

export const MAX_FILE_BYTES = 1_048_576;
export const MAX_FILE_NAME = 160;
export const FREQUENCIES = ["once", "hourly", "daily", "weekly"] as const;
export type Frequency = (typeof FREQUENCIES)[number];
export const SCHEDULE_FAILED = "Brevon AI could not update this schedule. Refresh and try again.";

export interface CloudProject {
  id: string;
  name: string;
}

export interface CloudFile {
  id: string;
  name: string;
  revision: number;
  content?: string;
}

export interface Connection {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
}

export interface CloudTask {
  id: string;
  name: string;
  prompt: string;
  frequency: string;
  enabled: boolean;
  startsAt: string;
}

export interface LocalTask {
  id: string;
  name: string;
  prompt: string;
  workspace: string;
  frequency: string;
  enabled: boolean;
  revision: number;
  nextRunAt: string;
}

export interface LocalRun {
  id: string;
  taskId: string;
  sessionId: string;
  status: string;
  error: string;
  startedAt: string;
}

export interface SkillRow {
  key: string;
  name: string;
  description: string;
  // "builtin", "personal", "project" or "cloud" (in the account, not on
  // this device yet).
  origin: string;
  enabled: boolean;
  readOnly: boolean;
  libraryId: string;
  slug: string;
  revision: number;
  conflict: boolean;
  syncState: string;
}

export interface WorkspaceData {
  projects: CloudProject[];
  projectsLoaded: boolean;
  files: CloudFile[];
  connections: Connection[];
  cloudTasks: CloudTask[];
  localTasks: LocalTask[];
  runs: LocalRun[];
  skills: SkillRow[];
  loading: Record<string, boolean>;
  errors: Record<string, string>;
  busy: Record<string, boolean>;
  syncing: boolean;
  syncResult: string;
}

export function emptyWorkspace(): WorkspaceData {
  return {
    projects: [],
    projectsLoaded: false,
    files: [],
    connections: [],
    cloudTasks: [],
    localTasks: [],
    runs: [],
    skills: [],
    loading: {},
    errors: {},
    busy: {},
    syncing: false,
    syncResult: "",
  };
}

export interface SyncCounts {
  pulled: number;
  pushed: number;
  deleted: number;
  conflicts: number;
}

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

export function str(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// The list of a reply: its "data" when that is a list, or the reply itself.
export function listOf(reply: unknown): Record<string, unknown>[] {
  const o = obj(reply);
  const list: unknown = o && Array.isArray(o.data) ? o.data : Array.isArray(reply) ? reply : o && Array.isArray(o.projects) ? o.projects : [];
  return (list as unknown[]).map(obj).filter((x): x is Record<string, unknown> => x !== null);
}

// The record of a reply: its "data" when that is an object, else the reply.
export function recordOf(reply: unknown): Record<string, unknown> {
  const o = obj(reply) ?? {};
  return obj(o.data) ?? o;
}

export function parseProjects(reply: unknown): CloudProject[] {
  return listOf(reply)
    .map((p) => ({ id: str(p.id), name: str(p.name) || str(p.id) }))
    .filter((p) => p.id !== "");
}

export function parseFile(f: Record<string, unknown>): CloudFile {
  const file: CloudFile = { id: str(f.id), name: str(f.name) || str(f.id), revision: num(f.revision) };
  if (typeof f.content === "string") file.content = f.content;
  return file;
}

export function parseConnection(c: Record<string, unknown>): Connection {
  return { id: str(c.id), name: str(c.name) || str(c.id), url: str(c.url), enabled: c.enabled !== false };
}

export function parseCloudTask(t: Record<string, unknown>): CloudTask {
  return {
    id: str(t.id),
    name: str(t.name),
    prompt: str(t.prompt),
    frequency: str(t.frequency),
    enabled: t.enabled !== false,
    startsAt: str(t.starts_at) || str(t.next_run_at),
  };
}

export function parseLocalTasks(reply: unknown): { tasks: LocalTask[]; runs: LocalRun[] } {
  const o = obj(reply) ?? {};
  const tasks = listOf(reply).map((t) => ({
    id: str(t.id),
    name: str(t.name),
    prompt: str(t.prompt),
    workspace: str(t.workspace),
    frequency: str(t.frequency),
    enabled: t.enabled === true,
    revision: num(t.revision),
    nextRunAt: str(t.next_run_at),
  }));
  const runs = (Array.isArray(o.runs) ? o.runs : []).map(obj).filter((x): x is Record<string, unknown> => x !== null).map((r) => ({
    id: str(r.id),
    taskId: str(r.task_id),
    sessionId: str(r.session_id),
    status: str(r.status),
    error: str(r.error),
    startedAt: str(r.started_at),
  }));
  return { tasks, runs };
}

// Why a file cannot be uploaded, or "" when it can. `text` is false for a
// file that did not read as text.
export function uploadProblem(name: string, bytes: number, text: boolean): string {
  if (name.trim() === "") return "Give the file a name.";
  if ([...name].length > MAX_FILE_NAME) return `File names are limited to ${MAX_FILE_NAME} characters.`;
  if (bytes > MAX_FILE_BYTES) return "Files up to 1 MB (1,048,576 bytes) can be added to a cloud project.";
  if (!text) return "Only text files can be added to a cloud project.";
  return "";
}

// Text that decodes as UTF-8 without a NUL is taken as a text file.
export function decodeText(bytes: Uint8Array): string | null {
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// A connection's endpoint: "https://" and something after it.
export function validEndpoint(url: string): boolean {
  return /^https:\/\/\S+$/.test(url.trim());
}

// A whole SKILL.md: front matter with the JSON-quoted name and description,
// then the trimmed body.
export function skillDocument(name: string, description: string, body: string): string {
  return `---\nname: ${JSON.stringify(name.trim())}\ndescription: ${JSON.stringify(description.trim())}\n---\n\n${body.trim()}\n`;
}

export function emptyCounts(): SyncCounts {
  return { pulled: 0, pushed: 0, deleted: 0, conflicts: 0 };
}

export function addCounts(total: SyncCounts, reply: unknown): SyncCounts {
  const d = recordOf(reply);
  return {
    pulled: total.pulled + num(d.pulled),
    pushed: total.pushed + num(d.pushed),
    deleted: total.deleted + num(d.deleted),
    conflicts: total.conflicts + num(d.conflicts),
  };
}

export function syncSummary(c: SyncCounts): string {
  if (c.pulled + c.pushed + c.deleted + c.conflicts === 0) return "Skills are up to date.";
  const parts = [`${c.pulled} pulled`, `${c.pushed} pushed`, `${c.deleted} deleted`];
  if (c.conflicts > 0) parts.push(`${c.conflicts} ${c.conflicts === 1 ? "conflict" : "conflicts"} to settle`);
  return `Skills synced: ${parts.join(", ")}.`;
}

// The first run of a new schedule: an hour from `now`, as a value for a
// local date-and-time field.
export function inAnHour(now: number): string {
  const d = new Date(now + 3_600_000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function browserTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export interface ScheduleForm {
  name: string;
  prompt: string;
  frequency: Frequency;
  // A local date and time ("YYYY-MM-DDTHH:MM").
  firstRun: string;
}

function isoOf(local: string): string {
  const t = new Date(local).getTime();
  return Number.isNaN(t) ? new Date().toISOString() : new Date(t).toISOString();
}

export function localTaskBody(f: ScheduleForm, workspace: string, model: string, timezone: string): Record<string, unknown> {
  return {
    name: f.name.trim(),
    prompt: f.prompt.trim(),
    workspace,
    model,
    frequency: f.frequency,
    timezone,
    enabled: true,
    allow_file_writes: false,
    mcp_tools: {},
    cloud_project_id: "",
    next_run_at: isoOf(f.firstRun),
  };
}

export function cloudTaskBody(f: ScheduleForm, model: string, timezone: string): Record<string, unknown> {
  return {
    name: f.name.trim(),
    prompt: f.prompt.trim(),
    model,
    frequency: f.frequency,
    timezone,
    enabled: true,
    trigger_type: "schedule",
    starts_at: isoOf(f.firstRun),
    webhook_filters: [],
  };
}

// The last `shown` entries of a timeline.
export function timelineTail<T>(entries: T[], shown: number): T[] {
  return entries.length <= shown ? entries : entries.slice(entries.length - shown);
}

export function skillRow(p: Partial<SkillRow> & { key: string; name: string; origin: string }): SkillRow {
  return { description: "", enabled: true, readOnly: false, libraryId: "", slug: "", revision: 0, conflict: false, syncState: "", ...p };
}

// One list of every skill: the library's entries (built-in and personal),
// personal records the library left out, then the account's cloud skills
// that no record on this device came from.
export function skillRows(local: unknown, library: unknown, cloud: unknown[]): SkillRow[] {
  const localRecs = listOf(local);
  const states = obj(obj(local)?.states) ?? {};
  const stateOf = (slug: string) => str(states[slug]);
  const bySlug = new Map(localRecs.map((r) => [str(r.slug), r]));
  const rows: SkillRow[] = [];
  const seen = new Set<string>();
  for (const e of listOf(library)) {
    const origin = str(e.origin) || "builtin";
    const slug = origin === "builtin" ? "" : str(e.localSlug) || str(e.slug);
    const rec = slug ? bySlug.get(slug) : undefined;
    if (slug) seen.add(slug);
    rows.push(
      skillRow({
        key: str(e.id) || slug,
        name: str(e.name) || slug,
        description: str(e.description),
        origin,
        enabled: e.enabled !== false,
        readOnly: e.readOnly === true,
        libraryId: str(e.id),
        slug,
        revision: num(rec?.revision),
        conflict: !!rec?.conflict,
        syncState: stateOf(slug),
      }),
    );
  }
  const cloudIds = new Set<string>();
  for (const r of localRecs) {
    const slug = str(r.slug);
    if (str(r.cloud_id)) cloudIds.add(str(r.cloud_id));
    if (seen.has(slug)) continue;
    rows.push(
      skillRow({
        key: `local:${slug}`,
        name: str(r.name) || slug,
        description: str(r.description),
        origin: str(r.project_id) ? "project" : "personal",
        enabled: r.enabled !== false,
        slug,
        revision: num(r.revision),
        conflict: !!r.conflict,
        syncState: stateOf(slug),
      }),
    );
  }
  for (const list of cloud) {
    for (const c of listOf(list)) {
      const id = str(c.id);
      if (!id || cloudIds.has(id)) continue;
      cloudIds.add(id);
      rows.push(skillRow({ key: `cloud:${id}`, name: str(c.name) || id, description: str(c.description), origin: "cloud", readOnly: true }));
    }
  }
  return rows;
}
