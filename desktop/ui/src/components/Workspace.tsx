// The workspace overlay: cloud project files, connected services, local and
// cloud schedules, and skills.
import { useState } from "preact/hooks";
import { decodeText, FREQUENCIES, inAnHour, uploadProblem, validEndpoint, type CloudFile, type Frequency, type ScheduleForm, type SkillRow } from "../lib/workspace";
import { notify } from "../notices";
import type { State } from "../store";
import { store } from "../store";
import * as ws from "../workspace";
import { Sheet } from "./Overlays";

type Tab = State["workspaceTab"];
const TABS: { id: Tab; label: string }[] = [
  { id: "files", label: "Files" },
  { id: "mcp", label: "Connections" },
  { id: "schedules", label: "Schedules" },
  { id: "skills", label: "Skills" },
];

function value(e: Event): string {
  return (e.target as HTMLInputElement).value;
}

function AreaState({ s, area, empty, count }: { s: State; area: string; empty: string; count: number }) {
  const error = s.workspace.errors[area];
  if (error) return <p class="inline-error" role="alert">{error}</p>;
  if (s.workspace.loading[area] && count === 0) return <div class="spinner" aria-label="Loading" />;
  return count === 0 ? <p class="empty-note">{empty}</p> : null;
}

// A button that asks once more before it acts.
function Confirm({ label, confirm, run }: { label: string; confirm: string; run: () => void }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button type="button" class="button ghost small" onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span class="confirm" role="group" aria-label={confirm}>
      <span class="muted">{confirm}</span>
      <button type="button" class="button danger small" onClick={() => (setAsking(false), run())}>
        Yes, {label.toLowerCase()}
      </button>
      <button type="button" class="button ghost small" onClick={() => setAsking(false)}>
        Keep
      </button>
    </span>
  );
}

function Switch({ on, label, onChange }: { on: boolean; label: string; onChange: (v: boolean) => void }) {
  return (
    <button type="button" role="switch" class={`switch ${on ? "on" : ""}`} aria-checked={on} aria-label={label} onClick={() => onChange(!on)}>
      <span />
    </button>
  );
}

function ProjectPicker({ s }: { s: State }) {
  const w = s.workspace;
  if (!s.auth?.signedIn) return <p class="muted">Sign in to Brevon AI to use your cloud workspace.</p>;
  if (w.errors.projects) return <p class="inline-error" role="alert">{w.errors.projects}</p>;
  if (w.projectsLoaded && w.projects.length === 0) return <p class="muted">Your account has no cloud projects yet.</p>;
  return (
    <label class="inline-field">
      Cloud project
      <select value={s.cloudProjectId} aria-label="Cloud project" onChange={(e) => void ws.chooseProject(value(e))}>
        {w.projects.map((p) => (
          <option key={p.id} value={p.id}>{p.name}</option>
        ))}
      </select>
    </label>
  );
}

function FileEditor({ file, done }: { file: CloudFile; done: () => void }) {
  const [name, setName] = useState(file.name);
  const [content, setContent] = useState(file.content ?? "");
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const problem = uploadProblem(name, new TextEncoder().encode(content).length, true);
    if (problem) return notify(problem, "warning");
    setBusy(true);
    const saved = await ws.saveFile(file, name, content);
    setBusy(false);
    if (saved) done();
  };
  return (
    <form class="editor" aria-label={`Edit ${file.name}`} onSubmit={(e) => (e.preventDefault(), void save())}>
      <label>
        Name
        <input value={name} onInput={(e) => setName(value(e))} />
      </label>
      <label>
        Content
        <textarea class="mono" rows={10} value={content} onInput={(e) => setContent(value(e))} />
      </label>
      <div class="row end">
        <button type="button" class="button ghost small" onClick={done}>Cancel</button>
        <button type="submit" class="button primary small" disabled={busy}>Save</button>
      </div>
    </form>
  );
}

function FilesTab({ s }: { s: State }) {
  const w = s.workspace;
  const [editing, setEditing] = useState<CloudFile | null>(null);
  const [problem, setProblem] = useState("");
  const pick = async (input: HTMLInputElement) => {
    const f = input.files?.[0];
    input.value = "";
    if (!f) return;
    let text: string | null = null;
    let p = uploadProblem(f.name, f.size, true);
    if (!p) {
      text = decodeText(new Uint8Array(await f.arrayBuffer()));
      p = uploadProblem(f.name, f.size, text !== null);
    }
    setProblem(p);
    if (p || text === null) return;
    await ws.addFile(f.name, text);
  };
  const open = async (f: CloudFile) => {
    const full = await ws.readFile(f.id);
    if (full) setEditing(full);
  };
  return (
    <section aria-label="Files">
      <ProjectPicker s={s} />
      {s.auth?.signedIn && s.cloudProjectId ? (
        <>
          <div class="row">
            <label class="button secondary small file-pick">
              Add a text file…
              <input type="file" aria-label="Add a text file" onChange={(e) => void pick(e.target as HTMLInputElement)} />
            </label>
            <span class="muted small">Text files up to 1 MB; names up to 160 characters.</span>
          </div>
          {problem ? <p class="inline-error" role="alert">{problem}</p> : null}
          {editing ? <FileEditor key={editing.id} file={editing} done={() => setEditing(null)} /> : null}
          <AreaState s={s} area="files" empty="No files in this project yet." count={w.files.length} />
          <ul class="ws-list" aria-label="Project files">
            {w.files.map((f) => (
              <li key={f.id}>
                <span class="grow ellipsis" title={f.name}>{f.name}</span>
                <span class="muted small">rev {f.revision}</span>
                <button type="button" class="button ghost small" onClick={() => void open(f)}>Edit</button>
                <Confirm label="Delete" confirm={`Delete ${f.name}?`} run={() => void ws.deleteFile(f)} />
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}

function ConnectionsTab({ s }: { s: State }) {
  const w = s.workspace;
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [token, setToken] = useState("");
  const [problem, setProblem] = useState("");
  const add = async () => {
    if (!name.trim()) return setProblem("Give the server a name.");
    if (!validEndpoint(url)) return setProblem("The endpoint must begin with https://.");
    setProblem("");
    if (await ws.addConnection(name, url, token)) {
      setName("");
      setUrl("");
      setToken("");
    }
  };
  if (!s.auth?.signedIn) return <p class="muted">Sign in to Brevon AI to connect services.</p>;
  return (
    <section aria-label="Connections">
      <ProjectPicker s={s} />
      <AreaState s={s} area="connections" empty="No connected services yet." count={w.connections.length} />
      <ul class="ws-list" aria-label="Connected services">
        {w.connections.map((c) => (
          <li key={c.id}>
            <span class="grow ellipsis">
              <strong>{c.name}</strong> <span class="muted mono small">{c.url}</span>
            </span>
            <Switch on={c.enabled} label={`Enable ${c.name}`} onChange={(v) => void ws.setConnectionEnabled(c.id, v)} />
          </li>
        ))}
      </ul>
      <form class="editor" aria-label="New connection" onSubmit={(e) => (e.preventDefault(), void add())}>
        <h3>Add an MCP server</h3>
        <label>
          Name
          <input value={name} onInput={(e) => setName(value(e))} />
        </label>
        <label>
          Endpoint
          <input class="mono" value={url} placeholder="https://" onInput={(e) => setUrl(value(e))} />
        </label>
        <label>
          Bearer token (optional; without one the server signs in with OAuth)
          <input type="password" autocomplete="off" value={token} onInput={(e) => setToken(value(e))} />
        </label>
        {problem ? <p class="inline-error" role="alert">{problem}</p> : null}
        <div class="row end">
          <button type="submit" class="button primary small">Add server</button>
        </div>
      </form>
    </section>
  );
}

function ScheduleEditor({ s }: { s: State }) {
  const [target, setTarget] = useState<"local" | "cloud">("local");
  const [form, setForm] = useState<ScheduleForm>(() => ({ name: "", prompt: "", frequency: "daily", firstRun: inAnHour(Date.now()) }));
  const [problem, setProblem] = useState("");
  const set = (p: Partial<ScheduleForm>) => setForm((f) => ({ ...f, ...p }));
  const save = async () => {
    if (target === "local" && !s.activeWorkspace) return setProblem("Open a folder first: a local schedule runs in it.");
    if (target === "cloud" && !s.cloudProjectId) return setProblem("Choose a cloud project first.");
    if (!form.name.trim() || !form.prompt.trim()) return setProblem("A schedule needs a name and instructions.");
    setProblem("");
    const ok = target === "local" ? await ws.addLocalTask(form) : await ws.addCloudTask(form);
    if (ok) setForm({ name: "", prompt: "", frequency: "daily", firstRun: inAnHour(Date.now()) });
  };
  return (
    <form class="editor" aria-label="New schedule" onSubmit={(e) => (e.preventDefault(), void save())}>
      <h3>New schedule</h3>
      <div class="row" role="radiogroup" aria-label="Where it runs">
        <label class="radio">
          <input type="radio" name="target" checked={target === "local"} onChange={() => setTarget("local")} /> On this computer
        </label>
        <label class="radio">
          <input type="radio" name="target" checked={target === "cloud"} disabled={!s.auth?.signedIn} onChange={() => setTarget("cloud")} /> In the cloud project
        </label>
      </div>
      <label>
        Name
        <input value={form.name} onInput={(e) => set({ name: value(e) })} />
      </label>
      <label>
        Instructions
        <textarea rows={3} value={form.prompt} onInput={(e) => set({ prompt: value(e) })} />
      </label>
      <div class="row">
        <label class="grow">
          Repeats
          <select value={form.frequency} onChange={(e) => set({ frequency: value(e) as Frequency })}>
            {FREQUENCIES.map((f) => (
              <option key={f} value={f}>{f}</option>
            ))}
          </select>
        </label>
        <label class="grow">
          First run
          <input type="datetime-local" value={form.firstRun} onInput={(e) => set({ firstRun: value(e) })} />
        </label>
      </div>
      {problem ? <p class="inline-error" role="alert">{problem}</p> : null}
      <div class="row end">
        <button type="submit" class="button primary small">Save schedule</button>
      </div>
    </form>
  );
}

function when(iso: string): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? "" : new Date(t).toLocaleString();
}

function SchedulesTab({ s }: { s: State }) {
  const w = s.workspace;
  return (
    <section aria-label="Schedules">
      <h3>On this computer</h3>
      <AreaState s={s} area="localTasks" empty="No local schedules." count={w.localTasks.length} />
      <ul class="ws-list" aria-label="Local schedules">
        {w.localTasks.map((t) => (
          <li key={t.id}>
            <span class="grow ellipsis" title={t.prompt}>
              <strong>{t.name}</strong> <span class="muted small">{t.frequency}{t.enabled && t.nextRunAt ? ` · next ${when(t.nextRunAt)}` : ""}</span>
            </span>
            <button type="button" class="button ghost small" onClick={() => void ws.setLocalTaskEnabled(t, !t.enabled)}>
              {t.enabled ? "Pause" : "Resume"}
            </button>
            <Confirm label="Delete" confirm={`Delete ${t.name}?`} run={() => void ws.deleteLocalTask(t)} />
          </li>
        ))}
      </ul>
      {w.runs.length > 0 ? (
        <>
          <h3>Recent runs</h3>
          <ul class="ws-list" aria-label="Recent runs">
            {w.runs.map((r) => (
              <li key={r.id}>
                <span class={`chip chip-${r.status === "completed" ? "done" : r.status === "running" ? "running" : "error"}`}>{r.status}</span>
                <span class="grow ellipsis">
                  {w.localTasks.find((t) => t.id === r.taskId)?.name ?? "Schedule"} <span class="muted small">{when(r.startedAt)}</span>
                  {r.error ? <span class="muted small"> · {r.error}</span> : null}
                </span>
                {r.sessionId ? (
                  <button type="button" class="button ghost small" onClick={() => ws.openRun(r)}>Open conversation</button>
                ) : null}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <h3>In the cloud</h3>
      <ProjectPicker s={s} />
      {s.auth?.signedIn && s.cloudProjectId ? (
        <>
          <AreaState s={s} area="cloudTasks" empty="No cloud schedules in this project." count={w.cloudTasks.length} />
          <ul class="ws-list" aria-label="Cloud schedules">
            {w.cloudTasks.map((t) => (
              <li key={t.id}>
                <span class="grow ellipsis" title={t.prompt}>
                  <strong>{t.name}</strong> <span class="muted small">{t.frequency}</span>
                </span>
                <button type="button" class="button ghost small" onClick={() => void ws.setCloudTaskEnabled(t, !t.enabled)}>
                  {t.enabled ? "Pause" : "Resume"}
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <ScheduleEditor s={s} />
    </section>
  );
}

interface SkillDraft {
  slug: string;
  name: string;
  description: string;
  body: string;
  revision: number;
}

function SkillEditor({ draft, done }: { draft: SkillDraft; done: () => void }) {
  const [d, setD] = useState(draft);
  const [problem, setProblem] = useState("");
  const save = async () => {
    if (!d.name.trim() || !d.description.trim()) return setProblem("A skill needs a name and a description.");
    setProblem("");
    const ok = d.slug ? await ws.editSkill(d.slug, d.name, d.description, d.body, d.revision) : await ws.createSkill(d.name, d.description, d.body);
    if (ok) done();
  };
  return (
    <form class="editor" aria-label={d.slug ? `Edit ${draft.name}` : "New skill"} onSubmit={(e) => (e.preventDefault(), void save())}>
      <label>
        Name
        <input value={d.name} onInput={(e) => setD({ ...d, name: value(e) })} />
      </label>
      <label>
        Description
        <input value={d.description} onInput={(e) => setD({ ...d, description: value(e) })} />
      </label>
      <label>
        Instructions
        <textarea class="mono" rows={8} value={d.body} onInput={(e) => setD({ ...d, body: value(e) })} />
      </label>
      {problem ? <p class="inline-error" role="alert">{problem}</p> : null}
      <div class="row end">
        <button type="button" class="button ghost small" onClick={done}>Cancel</button>
        <button type="submit" class="button primary small">Save skill</button>
      </div>
    </form>
  );
}

const ORIGIN_LABEL: Record<string, string> = { builtin: "Built-in", personal: "Personal", project: "Project", cloud: "In your account" };

function SkillItem({ row, edit }: { row: SkillRow; edit: (r: SkillRow) => void }) {
  return (
    <li class="skill-row">
      <div class="row">
        <span class="grow ellipsis">
          <strong>{row.name}</strong> <span class="chip">{ORIGIN_LABEL[row.origin] ?? row.origin}</span>
          {row.syncState && row.syncState !== "synced" ? <span class="chip chip-waiting">{row.syncState.replace(/_/g, " ")}</span> : null}
        </span>
        {row.origin === "builtin" ? (
          <button type="button" class="button ghost small" onClick={() => void ws.copySkill(row)}>Copy</button>
        ) : null}
        {row.origin === "personal" || row.origin === "project" ? (
          <>
            <button type="button" class="button ghost small" onClick={() => edit(row)}>Edit</button>
            <Confirm label="Delete" confirm={`Delete ${row.name}?`} run={() => void ws.deleteSkill(row)} />
          </>
        ) : null}
        {row.origin !== "cloud" ? <Switch on={row.enabled} label={`Enable ${row.name}`} onChange={(v) => void ws.setSkillEnabled(row, v)} /> : null}
      </div>
      {row.description ? <p class="muted small">{row.description}</p> : null}
      {row.conflict ? (
        <div class="conflict" role="group" aria-label={`Conflict of ${row.name}`}>
          <span>This skill changed here and in your account.</span>
          <button type="button" class="button ghost small" onClick={() => void ws.resolveConflict(row, "mine")}>Keep this device's</button>
          <button type="button" class="button ghost small" onClick={() => void ws.resolveConflict(row, "cloud")}>Use the account's</button>
          <button type="button" class="button ghost small" onClick={() => void ws.resolveConflict(row, "both")}>Keep both</button>
        </div>
      ) : null}
    </li>
  );
}

function SkillsTab({ s }: { s: State }) {
  const w = s.workspace;
  const [draft, setDraft] = useState<SkillDraft | null>(null);
  const edit = async (row: SkillRow) => {
    const full = await ws.readSkill(row.slug);
    if (full) setDraft({ slug: row.slug, ...full });
  };
  const importFile = async (input: HTMLInputElement) => {
    const f = input.files?.[0];
    input.value = "";
    if (f) await ws.importSkill(f);
  };
  return (
    <section aria-label="Skills">
      <div class="row">
        <button type="button" class="button secondary small" onClick={() => setDraft({ slug: "", name: "", description: "", body: "", revision: 0 })}>
          New skill
        </button>
        {s.auth?.signedIn ? (
          <>
            <button type="button" class="button ghost small" disabled={w.syncing} onClick={() => void ws.syncSkills()}>
              {w.syncing ? "Syncing…" : "Sync"}
            </button>
            <label class="button ghost small file-pick">
              Import…
              <input type="file" accept=".zip,.md" aria-label="Import a skill" onChange={(e) => void importFile(e.target as HTMLInputElement)} />
            </label>
          </>
        ) : null}
        {w.syncResult ? <span class="muted small" role="status">{w.syncResult}</span> : null}
      </div>
      {draft ? <SkillEditor key={draft.slug || "new"} draft={draft} done={() => setDraft(null)} /> : null}
      <AreaState s={s} area="skills" empty="No skills yet." count={w.skills.length} />
      <ul class="ws-list skills" aria-label="Skills">
        {w.skills.map((r) => (
          <SkillItem key={r.key} row={r} edit={(x) => void edit(x)} />
        ))}
      </ul>
    </section>
  );
}

export function WorkspaceOverlay({ s }: { s: State }) {
  const tab = s.workspaceTab;
  return (
    <Sheet title="Workspace" wide>
      <div class="tabs" role="tablist" aria-label="Workspace">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} class={`tab ${tab === t.id ? "on" : ""}`}
            onClick={() => store.set({ workspaceTab: t.id })}>
            {t.label}
          </button>
        ))}
      </div>
      {tab === "files" ? <FilesTab s={s} /> : null}
      {tab === "mcp" ? <ConnectionsTab s={s} /> : null}
      {tab === "schedules" ? <SchedulesTab s={s} /> : null}
      {tab === "skills" ? <SkillsTab s={s} /> : null}
    </Sheet>
  );
}
