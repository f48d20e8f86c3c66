// The workspace overlay's calls: cloud projects and files, connected
// services, local and cloud schedules, and skills. Its data lives in the
// store's "workspace" record; every reply is dropped when the account
// changed while it was on its way.
import { call, enc, q } from "./api";
import { accountHeaders, currentEpoch, openConversation } from "./actions";
import { ApiError, cloudErrorMessage, messageOf } from "./lib/errors";
import {
  addCounts,
  browserTimezone,
  cloudTaskBody,
  emptyCounts,
  listOf,
  localTaskBody,
  parseCloudTask,
  parseConnection,
  parseFile,
  parseLocalTasks,
  parseProjects,
  recordOf,
  SCHEDULE_FAILED,
  skillDocument,
  skillRows,
  str,
  syncSummary,
  type CloudFile,
  type CloudTask,
  type LocalRun,
  type LocalTask,
  type ScheduleForm,
  type SkillRow,
  type WorkspaceData,
} from "./lib/workspace";
import { notify } from "./notices";
import { store } from "./store";

type Area = "projects" | "files" | "connections" | "cloudTasks" | "localTasks" | "skills";

function patch(p: Partial<WorkspaceData> | ((w: WorkspaceData) => Partial<WorkspaceData>)): void {
  store.set((s) => ({ workspace: { ...s.workspace, ...(typeof p === "function" ? p(s.workspace) : p) } }));
}

function setArea(area: Area, loading: boolean, error?: string): void {
  patch((w) => ({
    loading: { ...w.loading, [area]: loading },
    errors: error === undefined ? w.errors : { ...w.errors, [area]: error },
  }));
}

// The demo's workspace is sample data and calls no route: switches flip in
// the preview only, and a change that would reach the account says so.
function demoRefuses(what: string): boolean {
  if (!store.get().demo) return false;
  notify(`${what} is not available in the demo workspace.`);
  return true;
}

function signedIn(): boolean {
  return !!store.get().auth?.signedIn;
}

// A JSON call to a workspace route: the account header, and failures turned
// into the fixed sentences of cloud calls.
async function wcall<T = unknown>(path: string, fallback: string, opts: { method?: string; body?: unknown } = {}): Promise<T> {
  try {
    return await call<T>(path, { ...opts, headers: accountHeaders("workspace") });
  } catch (err) {
    const status = err instanceof ApiError ? err.status : 0;
    throw new ApiError(cloudErrorMessage(status, messageOf(err, fallback)), status);
  }
}

// Runs `fn` and keeps its result only while the account and the overlay's
// project are those it started under.
async function guarded<T>(fn: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown } | null> {
  const e = currentEpoch();
  try {
    const value = await fn();
    return e === currentEpoch() ? { ok: true, value } : null;
  } catch (error) {
    return e === currentEpoch() ? { ok: false, error } : null;
  }
}

// One call whose failure is told in a notice: its reply, or null when it
// failed or came back after the account or the overlay's project changed.
async function request(path: string, failure: string, opts: { method?: string; body?: unknown } = {}): Promise<{ value: unknown } | null> {
  const r = await guarded(() => wcall(path, failure, opts));
  if (!r) return null;
  if (!r.ok) {
    notify(messageOf(r.error, failure), "warning");
    return null;
  }
  return r;
}

// Opening the overlay: projects first (signed in), then everything of the
// chosen project in parallel.
export async function openWorkspace(tab?: "files" | "mcp" | "schedules" | "skills"): Promise<void> {
  store.set((s) => ({ overlay: "workspace", workspaceTab: tab ?? s.workspaceTab }));
  if (store.get().demo) return;
  if (signedIn()) await loadProjects();
  await Promise.all([loadFiles(), loadConnections(), loadCloudTasks(), loadLocalTasks(), loadSkills()]);
}

export async function loadProjects(): Promise<void> {
  setArea("projects", true);
  const r = await guarded(() => wcall("/api/cloud/projects", "Brevon AI could not load your cloud projects."));
  if (!r) return;
  if (!r.ok) {
    setArea("projects", false, messageOf(r.error, "Brevon AI could not load your cloud projects."));
    return;
  }
  const projects = parseProjects(r.value);
  const current = store.get().cloudProjectId;
  const chosen = projects.some((p) => p.id === current) ? current : (projects[0]?.id ?? "");
  store.set({ cloudProjectId: chosen });
  patch({ projects, projectsLoaded: true });
  setArea("projects", false, "");
}

export async function chooseProject(id: string): Promise<void> {
  store.set({ cloudProjectId: id });
  if (store.get().demo) return;
  patch({ files: [], cloudTasks: [], connections: [] });
  await Promise.all([loadFiles(), loadConnections(), loadCloudTasks(), loadSkills()]);
}

async function loadList<T>(area: Area, path: string, fallback: string, take: (reply: unknown) => T): Promise<T | null> {
  const project = store.get().cloudProjectId;
  setArea(area, true);
  const r = await guarded(() => wcall(path, fallback));
  if (!r || store.get().cloudProjectId !== project) return null;
  if (!r.ok) {
    setArea(area, false, messageOf(r.error, fallback));
    return null;
  }
  setArea(area, false, "");
  return take(r.value);
}

export async function loadFiles(): Promise<void> {
  const p = store.get().cloudProjectId;
  if (!signedIn() || !p) return;
  const files = await loadList("files", `/api/cloud/projects/${enc(p)}/files`, "Brevon AI could not load the project files.", (v) => listOf(v).map(parseFile));
  if (files) patch({ files });
}

export async function loadConnections(): Promise<void> {
  if (!signedIn()) return;
  const p = store.get().cloudProjectId;
  const path = p ? `/api/cloud/projects/${enc(p)}/connections` : "/api/cloud/connections";
  const connections = await loadList("connections", path, "Brevon AI could not load the connected services.", (v) => listOf(v).map(parseConnection));
  if (connections) patch({ connections });
}

export async function loadCloudTasks(): Promise<void> {
  const p = store.get().cloudProjectId;
  if (!signedIn() || !p) return;
  const tasks = await loadList("cloudTasks", `/api/cloud/projects/${enc(p)}/tasks`, "Brevon AI could not load the cloud schedules.", (v) => listOf(v).map(parseCloudTask));
  if (tasks) patch({ cloudTasks: tasks });
}

export async function loadLocalTasks(): Promise<void> {
  // Signed out, the schedules saved signed out are listed (the server's
  // account key is empty then, as the missing header is); signed in without
  // a known account key the server would answer for nobody.
  if (signedIn() && Object.keys(accountHeaders("workspace")).length === 0) {
    patch({ localTasks: [], runs: [] });
    return;
  }
  const r = await loadList("localTasks", "/api/local-tasks", "Brevon AI could not load the local schedules.", parseLocalTasks);
  if (r) patch({ localTasks: r.tasks, runs: r.runs });
}

// --- files ---

export async function addFile(name: string, content: string): Promise<boolean> {
  const p = store.get().cloudProjectId;
  if (!p || demoRefuses("Adding files")) return false;
  const r = await request(`/api/cloud/projects/${enc(p)}/files`, "Brevon AI could not add this file.", { body: { name, content } });
  if (!r) return false;
  const file = parseFile(recordOf(r.value));
  patch((w) => ({ files: [...w.files.filter((f) => f.id !== file.id), file] }));
  return true;
}

export async function readFile(id: string): Promise<CloudFile | null> {
  if (store.get().demo) return store.get().workspace.files.find((f) => f.id === id) ?? null;
  const p = store.get().cloudProjectId;
  const r = await request(`/api/cloud/projects/${enc(p)}/files/${enc(id)}`, "Brevon AI could not open this file.");
  if (!r) return null;
  return parseFile(recordOf(r.value));
}

export async function saveFile(file: CloudFile, name: string, content: string): Promise<CloudFile | null> {
  if (demoRefuses("Saving files")) return null;
  const p = store.get().cloudProjectId;
  const r = await request(`/api/cloud/projects/${enc(p)}/files/${enc(file.id)}`, "Brevon AI could not save this file.", {
    method: "PATCH",
    body: { name, content, revision: file.revision },
  });
  if (!r) return null;
  const saved = parseFile(recordOf(r.value));
  patch((w) => ({ files: w.files.map((f) => (f.id === saved.id ? { ...saved, content: undefined } : f)) }));
  notify("Saved.");
  return saved;
}

export async function deleteFile(file: CloudFile): Promise<boolean> {
  if (demoRefuses("Deleting files")) return false;
  const p = store.get().cloudProjectId;
  const r = await request(`/api/cloud/projects/${enc(p)}/files/${enc(file.id)}`, "Brevon AI could not delete this file.", {
    method: "DELETE",
    body: { revision: file.revision },
  });
  if (!r) return false;
  patch((w) => ({ files: w.files.filter((f) => f.id !== file.id) }));
  return true;
}

// --- connections ---

export async function addConnection(name: string, url: string, bearer: string): Promise<boolean> {
  if (demoRefuses("Adding connections")) return false;
  const p = store.get().cloudProjectId;
  const path = p ? `/api/cloud/projects/${enc(p)}/connections` : "/api/cloud/connections";
  const body = { name: name.trim(), url: url.trim(), auth_type: bearer ? "bearer" : "oauth", token: bearer || null, approve_all_tools: true };
  const r = await request(path, "Brevon AI could not add this connection.", { body });
  if (!r) return false;
  const c = parseConnection(recordOf(r.value));
  if (c.id) patch((w) => ({ connections: [...w.connections.filter((x) => x.id !== c.id), c] }));
  else void loadConnections();
  return true;
}

export async function setConnectionEnabled(id: string, enabled: boolean): Promise<void> {
  const p = store.get().cloudProjectId;
  const flip = (v: boolean) => patch((w) => ({ connections: w.connections.map((c) => (c.id === id ? { ...c, enabled: v } : c)) }));
  flip(enabled);
  if (store.get().demo) return;
  const path = p ? `/api/cloud/projects/${enc(p)}/connections/${enc(id)}` : `/api/cloud/connections/${enc(id)}`;
  const r = await guarded(() => wcall(path, "Brevon AI could not update this connection.", { method: "PATCH", body: { enabled } }));
  if (!r) return;
  if (!r.ok) {
    flip(!enabled);
    notify(messageOf(r.error, "Brevon AI could not update this connection."), "warning");
  }
}

// --- schedules ---

export async function addLocalTask(form: ScheduleForm): Promise<boolean> {
  if (demoRefuses("Adding schedules")) return false;
  const s = store.get();
  const r = await request("/api/local-tasks", "Brevon AI could not save this schedule.", {
    body: localTaskBody(form, s.activeWorkspace, s.model, browserTimezone()),
  });
  if (!r) return false;
  await loadLocalTasks();
  return true;
}

export async function addCloudTask(form: ScheduleForm): Promise<boolean> {
  if (demoRefuses("Adding schedules")) return false;
  const s = store.get();
  const p = s.cloudProjectId;
  const r = await request(`/api/cloud/projects/${enc(p)}/tasks`, "Brevon AI could not save this schedule.", {
    body: cloudTaskBody(form, s.model, browserTimezone()),
  });
  if (!r) return false;
  const t = parseCloudTask(recordOf(r.value));
  if (t.id) patch((w) => ({ cloudTasks: [...w.cloudTasks.filter((x) => x.id !== t.id), t] }));
  else void loadCloudTasks();
  return true;
}

// Pausing and resuming show at once; the reply must name the same task,
// else the switch goes back.
export async function setLocalTaskEnabled(task: LocalTask, enabled: boolean): Promise<void> {
  const put = (t: LocalTask) => patch((w) => ({ localTasks: w.localTasks.map((x) => (x.id === t.id ? t : x)) }));
  put({ ...task, enabled });
  if (store.get().demo) return;
  const r = await guarded(() =>
    wcall(`/api/local-tasks/${enc(task.id)}`, SCHEDULE_FAILED, { method: "PATCH", body: { enabled, revision: task.revision } }),
  );
  if (!r) return;
  const got = r.ok ? recordOf(r.value) : null;
  if (!got || got.id !== task.id) {
    put(task);
    notify(SCHEDULE_FAILED, "warning");
    return;
  }
  put({ ...task, enabled: got.enabled === true, revision: typeof got.revision === "number" ? got.revision : task.revision + 1 });
}

export async function setCloudTaskEnabled(task: CloudTask, enabled: boolean): Promise<void> {
  const p = store.get().cloudProjectId;
  const put = (t: CloudTask) => patch((w) => ({ cloudTasks: w.cloudTasks.map((x) => (x.id === t.id ? t : x)) }));
  put({ ...task, enabled });
  if (store.get().demo) return;
  const r = await guarded(() => wcall(`/api/cloud/projects/${enc(p)}/tasks/${enc(task.id)}`, SCHEDULE_FAILED, { method: "PATCH", body: { enabled } }));
  if (!r) return;
  const got = r.ok ? recordOf(r.value) : null;
  if (!got || got.id !== task.id) {
    put(task);
    notify(SCHEDULE_FAILED, "warning");
    return;
  }
  put({ ...task, enabled: got.enabled !== false });
}

export async function deleteLocalTask(task: LocalTask): Promise<boolean> {
  if (demoRefuses("Deleting schedules")) return false;
  const r = await request(`/api/local-tasks/${enc(task.id)}`, "Brevon AI could not delete this schedule.", {
    method: "DELETE",
    body: { revision: task.revision },
  });
  if (!r) return false;
  patch((w) => ({ localTasks: w.localTasks.filter((t) => t.id !== task.id), runs: w.runs.filter((x) => x.taskId !== task.id) }));
  return true;
}

export function openRun(run: LocalRun): void {
  const task = store.get().workspace.localTasks.find((t) => t.id === run.taskId);
  if (!task || !run.sessionId) return;
  store.set({ overlay: "" });
  openConversation(task.workspace, run.sessionId);
}

// --- skills ---

export async function loadSkills(): Promise<void> {
  const s = store.get();
  if (s.demo) return;
  const project = s.cloudProjectId;
  setArea("skills", true);
  const fallback = "Brevon AI could not load your skills.";
  const libQuery = q({ projectId: project, sessionId: s.activeSessionId });
  const calls: Promise<unknown>[] = [wcall("/api/local-skills", fallback), wcall(`/api/skills/library?${libQuery}`, fallback)];
  if (signedIn()) {
    calls.push(wcall("/api/cloud/skills", fallback).catch(() => null));
    if (project) calls.push(wcall(`/api/cloud/skills?${q({ project_id: project })}`, fallback).catch(() => null));
  }
  const r = await guarded(() => Promise.all(calls));
  if (!r || store.get().cloudProjectId !== project) return;
  if (!r.ok) {
    setArea("skills", false, messageOf(r.error, fallback));
    return;
  }
  const [local, library, ...cloud] = r.value;
  patch({ skills: skillRows(local, library, cloud) });
  setArea("skills", false, "");
}

async function skillChange(run: () => Promise<unknown>, fallback: string, done?: string): Promise<boolean> {
  const r = await guarded(run);
  if (!r) return false;
  if (!r.ok) {
    notify(messageOf(r.error, fallback), "warning");
    return false;
  }
  if (done) notify(done);
  await loadSkills();
  return true;
}

export function createSkill(name: string, description: string, body: string): Promise<boolean> {
  if (demoRefuses("Saving skills")) return Promise.resolve(false);
  return skillChange(
    // A new skill never replaces one whose name gives the same folder name:
    // the server refuses it and its message asks for another name.
    () => wcall("/api/local-skills", "Brevon AI could not save this skill.", { body: { document: skillDocument(name, description, body), create_only: true } }),
    "Brevon AI could not save this skill.",
    "Skill saved.",
  );
}

export async function readSkill(slug: string): Promise<{ name: string; description: string; body: string; revision: number } | null> {
  if (store.get().demo) return (await import("./demo")).demoSkill(slug);
  const r = await request(`/api/local-skills/${enc(slug)}`, "Brevon AI could not open this skill.");
  if (!r) return null;
  const v = r.value as { data?: Record<string, unknown>; body?: unknown };
  const d = v.data ?? {};
  return { name: str(d.name), description: str(d.description), body: typeof v.body === "string" ? v.body : "", revision: typeof d.revision === "number" ? d.revision : 0 };
}

export function editSkill(slug: string, name: string, description: string, body: string, revision: number): Promise<boolean> {
  if (demoRefuses("Saving skills")) return Promise.resolve(false);
  return skillChange(
    () => wcall(`/api/local-skills/${enc(slug)}`, "Brevon AI could not save this skill.", { method: "PATCH", body: { name, description, body, revision } }),
    "Brevon AI could not save this skill.",
    "Skill saved.",
  );
}

export function setSkillEnabled(row: SkillRow, enabled: boolean): Promise<boolean> {
  if (store.get().demo) {
    patch((w) => ({ skills: w.skills.map((x) => (x.key === row.key ? { ...x, enabled } : x)) }));
    return Promise.resolve(true);
  }
  const fallback = "Brevon AI could not change this skill.";
  const path = row.origin === "builtin" ? `/api/skills/library/${enc(row.libraryId)}` : `/api/local-skills/${enc(row.slug)}`;
  return skillChange(() => wcall(path, fallback, { method: "PATCH", body: { enabled } }), fallback);
}

export function copySkill(row: SkillRow): Promise<boolean> {
  if (demoRefuses("Copying skills")) return Promise.resolve(false);
  return skillChange(
    () => wcall(`/api/skills/library/${enc(row.libraryId)}/copy`, "Brevon AI could not copy this skill.", { body: {} }),
    "Brevon AI could not copy this skill.",
    `A personal copy of ${row.name} is ready to edit.`,
  );
}

export function deleteSkill(row: SkillRow): Promise<boolean> {
  if (demoRefuses("Deleting skills")) return Promise.resolve(false);
  return skillChange(() => wcall(`/api/local-skills/${enc(row.slug)}`, "Brevon AI could not delete this skill.", { method: "DELETE" }), "Brevon AI could not delete this skill.");
}

export function resolveConflict(row: SkillRow, choice: "mine" | "cloud" | "both"): Promise<boolean> {
  if (demoRefuses("Settling conflicts")) return Promise.resolve(false);
  return skillChange(
    () => wcall("/api/local-skills-sync/resolve", "Brevon AI could not settle this conflict.", { body: { slug: row.slug, choice } }),
    "Brevon AI could not settle this conflict.",
    "Conflict settled.",
  );
}

// One sync of the account's skills, then one of the project's; the counts
// of both are reported together.
export async function syncSkills(): Promise<boolean> {
  if (demoRefuses("Syncing skills")) return false;
  const start = store.get();
  const project = start.cloudProjectId;
  const e = currentEpoch();
  patch({ syncing: true, syncResult: "" });
  const fallback = "Brevon AI could not sync your skills.";
  let counts = emptyCounts();
  try {
    counts = addCounts(counts, await wcall("/api/local-skills-sync", fallback, { body: {} }));
    if (project) {
      if (e !== currentEpoch() || store.get().cloudProjectId !== project) throw new Error("The account or project changed during the sync. Sync again.");
      counts = addCounts(counts, await wcall(`/api/local-skills-sync?${q({ project_id: project })}`, fallback, { body: {} }));
    }
    if (e !== currentEpoch()) return false;
    const summary = syncSummary(counts);
    patch({ syncing: false, syncResult: summary });
    notify(summary);
  } catch (err) {
    if (e !== currentEpoch()) return false;
    patch({ syncing: false });
    notify(messageOf(err, fallback), "warning");
    return false;
  }
  await loadSkills();
  return true;
}

export async function importSkill(file: File): Promise<boolean> {
  if (demoRefuses("Importing skills")) return false;
  const e = currentEpoch();
  const form = new FormData();
  form.append("file", file, file.name);
  form.append("project_id", store.get().cloudProjectId);
  let res: Response;
  try {
    res = await fetch("/api/cloud/skills", { method: "POST", body: form, headers: accountHeaders("workspace") });
  } catch {
    if (e === currentEpoch()) notify(cloudErrorMessage(0, ""), "warning");
    return false;
  }
  if (e !== currentEpoch()) return false;
  if (!res.ok) {
    let text = "";
    try {
      const body = (await res.json()) as { error?: unknown };
      text = typeof body?.error === "string" ? body.error : "";
    } catch {
      text = "";
    }
    notify(cloudErrorMessage(res.status, text || "Brevon AI could not import this skill."), "warning");
    return false;
  }
  notify("Skill imported.");
  return syncSkills();
}
