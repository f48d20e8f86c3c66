// The team panel: the stage, tasks, workers, approval gates, activity and
// quality review of the open conversation's team.
import { useEffect, useRef, useState } from "preact/hooks";
import { enc, q } from "../api";
import { notify } from "../notices";
import { refresher } from "../lib/refresher";
import { activityCall, isDropped } from "../panels";
import type { State } from "../store";
import { store } from "../store";
import { PanelTabs } from "./Agents";
import { type CheckRow, type Contract, type Field, prototypeDocument, readChecks, readContract, readReport, stageNote, stageWords, timeline } from "../lib/teampanel";

// The panel follows the turn's live events; it reads the team by itself
// only while no turn of this conversation is streaming, slowly, to catch
// changes made elsewhere.
export const TEAM_FALLBACK_MS = 30_000;
// A team snapshot arrives as a burst of events: one read after the burst.
const TEAM_EVENT_DELAY_MS = 150;
const ACTIVITY_SHOWN = 100;
const GATE_WORDS: Record<string, string> = { design: "design", spec: "plan", release: "release" };

interface Member { id: string; name: string; role: string; status: string }
interface Task { id: string; title: string; ownerId: string; status: string; revision: number; canClaim: boolean; canRelease: boolean; canComplete: boolean }
interface Worker { id: string; agentId?: string; taskId: string; status: string; summary: string; canStop: boolean; steps?: number; limit?: number; checks?: unknown; filesChanged?: string[] }
interface Evidence { kind: string; id: string; title: string }
interface ReleaseFile { path: string; change: string }
interface Approval { gate: string; status: string; expected: string; canApprove: boolean; evidence: Evidence[]; files?: ReleaseFile[] }
interface QA { agentId: string; taskId: string; status: string; summary: string; repairAttempts?: number; checks?: unknown }
interface Activity { type: string; taskId?: string; revision?: number; at?: string; summary: string }
interface Projection {
  revision: number;
  stage: string;
  roster: Member[];
  tasks: Task[];
  workers: Worker[];
  approvals: Approval[];
  qa: QA[];
  activity: Activity[];
  blockers: string[];
  releaseCutShort: boolean;
}

type Tab = "overview" | "tasks" | "workers" | "approvals" | "activity" | "quality";
const TABS: { id: Tab; label: string }[] = [
  { id: "overview", label: "Overview" },
  { id: "tasks", label: "Tasks" },
  { id: "workers", label: "Workers" },
  { id: "approvals", label: "Approvals" },
  { id: "activity", label: "Activity" },
  { id: "quality", label: "Quality" },
];

function arr<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

function normalise(v: unknown): Projection {
  const o = (typeof v === "object" && v !== null ? v : {}) as Record<string, unknown>;
  return {
    revision: typeof o.revision === "number" ? o.revision : 0,
    stage: typeof o.stage === "string" ? o.stage : "",
    roster: arr(o.roster),
    tasks: arr(o.tasks),
    workers: arr(o.workers),
    approvals: arr(o.approvals),
    qa: arr(o.qa),
    activity: arr(o.activity),
    blockers: arr(o.blockers),
    releaseCutShort: o.releaseCutShort === true,
  };
}

function ownerRequired(body: unknown): number | null {
  const b = body as { code?: unknown; revision?: unknown } | null;
  return b && b.code === "team_owner_required" && typeof b.revision === "number" ? b.revision : null;
}

export function TeamPanel({ s }: { s: State }) {
  const workspace = s.activeWorkspace;
  const sessionId = s.activeSessionId;
  const [team, setTeam] = useState<Projection | null>(null);
  const [adopt, setAdopt] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [tab, setTab] = useState<Tab>("overview");
  const [owners, setOwners] = useState<Record<string, string>>({});
  const [evidence, setEvidence] = useState<{ title: string; contract?: Contract; diff?: string } | null>(null);
  const timer = useRef<ReturnType<typeof refresher> | null>(null);
  const streaming = !!sessionId && s.runKeys.includes(sessionId);
  const streamingRef = useRef(streaming);
  streamingRef.current = streaming;

  useEffect(() => {
    setTeam(null);
    setAdopt(null);
    setError("");
    setEvidence(null);
    if (!workspace || !sessionId || s.demo) return;
    const r = refresher(async () => {
      const got = await activityCall<unknown>(`/api/team/${enc(sessionId)}?${q({ workspace, sessionId })}`);
      if (isDropped(got)) return;
      if (got.ok) {
        setTeam(normalise(got.value));
        setAdopt(null);
        setError("");
        return;
      }
      const rev = got.status === 409 ? ownerRequired(got.body) : null;
      if (rev !== null) {
        setAdopt(rev);
        setError("");
      } else {
        setError(got.message);
      }
    }, () => (streamingRef.current ? 0 : TEAM_FALLBACK_MS));
    timer.current = r;
    return () => r.stop();
  }, [workspace, sessionId, s.demo]);

  const revision = useRef(s.teamRevision);
  useEffect(() => {
    if (revision.current === s.teamRevision) return;
    revision.current = s.teamRevision;
    timer.current?.signal(TEAM_EVENT_DELAY_MS);
  }, [s.teamRevision]);

  // A turn that starts or ends: read the team at once, which also starts or
  // stops the slow fallback reading.
  const wasStreaming = useRef(streaming);
  useEffect(() => {
    if (wasStreaming.current === streaming) return;
    wasStreaming.current = streaming;
    timer.current?.signal(0);
  }, [streaming]);

  // A change the server answers with the new projection.
  const change = async (path: string, body: unknown) => {
    const r = await activityCall<unknown>(path, { body });
    if (isDropped(r)) return;
    if (!r.ok) {
      notify(r.message, "warning");
      return;
    }
    if (path.endsWith("/adopt")) setAdopt(null);
    const v = r.value as Record<string, unknown> | null;
    if (v && Array.isArray(v.roster)) setTeam(normalise(v));
    timer.current?.signal(0);
  };

  const showEvidence = async (e: Evidence) => {
    const r = await activityCall<unknown>(`/api/team/artifact?${q({ workspace, sessionId, kind: e.kind, id: e.id })}`);
    if (isDropped(r)) return;
    if (!r.ok) return notify(r.message, "warning");
    setEvidence({ title: e.title || e.id, contract: readContract(r.value) });
  };

  const showDiff = async (f: ReleaseFile) => {
    const r = await activityCall<{ diff?: unknown }>(`/api/team/release-diff?${q({ workspace, sessionId, path: f.path })}`);
    if (isDropped(r)) return;
    if (!r.ok) return notify(r.message, "warning");
    setEvidence({ title: `${f.change} ${f.path}`, diff: typeof r.value.diff === "string" ? r.value.diff : "" });
  };

  const roster = team?.roster ?? [];
  return (
    <aside class="panel" aria-label="Team">
      <PanelTabs s={s} />
      {!sessionId ? <p class="empty-note">A team works inside a conversation. Start one in team mode to see it here.</p> : null}
      {error ? <p class="inline-error small" role="alert">{error}</p> : null}
      {team?.releaseCutShort ? (
        <p class="inline-error small" role="status">A release was cut short before all of its files were copied. Approve the release again to finish it.</p>
      ) : null}
      {adopt !== null ? (
        <div class="adopt" role="group" aria-label="Confirm ownership">
          <p>This saved workflow was made before it had an owner. Confirm that it is yours to show and continue it here.</p>
          <button type="button" class="button primary small"
            onClick={() => void change(`/api/team/${enc(sessionId)}/adopt`, { workspace, confirmed: true, expectedRevision: adopt })}>
            Confirm ownership
          </button>
        </div>
      ) : null}
      {sessionId && !team && adopt === null && !error ? <div class="spinner" aria-label="Loading" /> : null}
      {team ? (
        <>
          <div class="tabs wrap" role="tablist" aria-label="Team">
            {TABS.map((t) => (
              <button key={t.id} type="button" role="tab" class={`tab ${tab === t.id ? "on" : ""}`} aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
                {t.label}
              </button>
            ))}
          </div>
          {tab === "overview" ? (
            <section aria-label="Overview">
              <p>
                Stage <strong>{stageWords(team.stage)}</strong> · revision {team.revision}
              </p>
              <StageSummary stage={team.stage} errors={team.blockers} review={() => setTab("approvals")} />
              <ul class="ws-list">
                {roster.map((m) => (
                  <li key={m.id}><span class="grow">{m.name}</span><span class="muted small">{m.role}</span><span class="chip">{m.status}</span></li>
                ))}
              </ul>
            </section>
          ) : null}
          {tab === "tasks" ? (
            <section aria-label="Tasks">
              {team.tasks.length === 0 ? <p class="empty-note">No tasks yet.</p> : null}
              <ul class="ws-list column">
                {team.tasks.map((t) => {
                  const owner = owners[t.id] ?? (t.ownerId || roster[0]?.id || "");
                  const act = (action: string) => change(`/api/team/tasks/${enc(t.id)}/${action}`, { workspace, sessionId, revision: t.revision, ownerId: owner });
                  return (
                    <li key={t.id}>
                      <div class="row"><strong class="grow">{t.title || t.id}</strong><span class="chip">{t.status}</span></div>
                      <div class="row">
                        {t.canClaim && roster.length > 1 ? (
                          <label class="small owner-pick">
                            Claim for
                            <select value={owner} onChange={(e) => setOwners({ ...owners, [t.id]: (e.target as HTMLSelectElement).value })}>
                              {roster.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
                            </select>
                          </label>
                        ) : t.ownerId ? (
                          <span class="muted small grow">Owner: {roster.find((m) => m.id === t.ownerId)?.name ?? t.ownerId}</span>
                        ) : null}
                        {t.canClaim ? <button type="button" class="button ghost small" onClick={() => void act("claim")}>Claim</button> : null}
                        {t.canRelease ? <button type="button" class="button ghost small" onClick={() => void act("release")}>Release</button> : null}
                        {t.canComplete ? <button type="button" class="button ghost small" onClick={() => void act("complete")}>Complete</button> : null}
                      </div>
                    </li>
                  );
                })}
              </ul>
            </section>
          ) : null}
          {tab === "workers" ? (
            <section aria-label="Workers">
              {team.workers.length === 0 ? <p class="empty-note">No workers have started.</p> : null}
              <ul class="ws-list column">
                {team.workers.map((w) => (
                  <li key={w.id}>
                    <div class="row"><strong class="grow">{w.taskId}</strong>{(w.limit ?? 0) > 0 ? <span class="muted small">{w.steps ?? 0}/{w.limit}</span> : null}<span class="chip">{w.status}</span></div>
                    <ReportView text={w.summary} />
                    <ChecksView checks={readChecks(w.checks)} />
                    {w.filesChanged && w.filesChanged.length > 0 ? (
                      <div class="small">
                        <span class="muted">Changed in its worktree</span>
                        <ul class="file-list">{w.filesChanged.map((f) => <li key={f} class="mono">{f}</li>)}</ul>
                      </div>
                    ) : null}
                    <div class="row">
                      {w.agentId ? (
                        <button type="button" class="button ghost small" onClick={() => store.set({ activityPanel: "agents", focusedAgentId: w.agentId ?? "" })}>Open transcript</button>
                      ) : null}
                      {w.canStop && w.agentId ? (
                        <button type="button" class="button ghost small" onClick={() => void change(`/api/team/workers/${enc(w.agentId ?? "")}/stop`, { workspace, sessionId })}>Stop</button>
                      ) : null}
                    </div>
                  </li>
                ))}
              </ul>
            </section>
          ) : null}
          {tab === "approvals" ? (
            <section aria-label="Approvals">
              {team.approvals.length === 0 ? <p class="empty-note">No approval gates yet.</p> : null}
              <ul class="ws-list column">
                {team.approvals.map((a) => (
                  <li key={a.gate}>
                    <div class="row"><strong class="grow">{a.gate}</strong><span class="chip">{gateWord(a.status, team.stage)}</span></div>
                    <div class="row wrap">
                      {a.evidence.map((e) => (
                        <button key={`${e.kind}:${e.id}`} type="button" class="link-button small" onClick={() => void showEvidence(e)}>{e.title || e.id}</button>
                      ))}
                    </div>
                    {a.files && a.files.length > 0 ? (
                      <div class="release-files">
                        <p class="muted small">{a.status === "approved" ? "Copied into the project:" : "Approving copies these files into the project:"}</p>
                        <ul class="ws-list column" aria-label="Release files">
                          {a.files.map((f) => (
                            <li key={f.path} class="row">
                              <span class="chip">{f.change}</span>
                              <span class="mono grow">{f.path}</span>
                              <button type="button" class="link-button small" onClick={() => void showDiff(f)}>Diff</button>
                            </li>
                          ))}
                        </ul>
                      </div>
                    ) : a.gate === "release" && a.canApprove ? (
                      <p class="muted small">Approving changes no project files.</p>
                    ) : null}
                    {a.canApprove ? (
                      <button type="button" class="button primary small" onClick={() => void change("/api/team/approve", { workspace, sessionId, gate: a.gate, expected: a.expected })}>Approve</button>
                    ) : null}
                  </li>
                ))}
              </ul>
              {evidence ? (
                <div class="evidence" role="region" aria-label="Evidence">
                  <div class="row"><strong class="grow">{evidence.title}</strong><button type="button" class="link-button small" onClick={() => setEvidence(null)}>Close</button></div>
                  {evidence.contract ? <ContractView title={evidence.title} contract={evidence.contract} /> : <pre class="mono">{evidence.diff}</pre>}
                </div>
              ) : null}
            </section>
          ) : null}
          {tab === "activity" ? (
            <section aria-label="Activity">
              <ActivityList activity={team.activity} />
            </section>
          ) : null}
          {tab === "quality" ? (
            <section aria-label="Quality review">
              {team.qa.length === 0 ? <p class="empty-note">No quality review yet.</p> : null}
              <ul class="ws-list column">
                {team.qa.map((x, i) => (
                  <li key={i}>
                    <div class="row"><strong class="grow">{x.taskId}</strong><span class="chip">{x.status}</span></div>
                    <ReportView text={x.summary} />
                    <ChecksView checks={readChecks(x.checks)} />
                    {(x.repairAttempts ?? 0) > 0 ? (
                      <p class="muted small">{x.repairAttempts === 1 ? "One repair round after its findings" : `${x.repairAttempts} repair rounds after its findings`}</p>
                    ) : null}
                  </li>
                ))}
              </ul>
            </section>
          ) : null}
        </>
      ) : null}
    </aside>
  );
}

function StageSummary({ stage, errors, review }: { stage: string; errors: string[]; review: () => void }) {
  const note = stageNote(stage, errors);
  return (
    <div class="stage-note">
      {note.text ? (
        <p class={note.blocking ? "warn" : ""}>
          {note.text}
          {note.gate ? (
            <>
              {" "}
              <button type="button" class="link-button" onClick={review}>Review the {GATE_WORDS[note.gate] ?? note.gate}</button>
            </>
          ) : null}
        </p>
      ) : null}
      {note.items.length > 0 ? (
        <>
          {note.heading ? <p class={`small ${note.blocking ? "warn" : "muted"}`}>{note.heading}</p> : null}
          <ul class={note.blocking ? "blockers" : "needs"}>
            {note.items.map((b, i) => <li key={i}>{b}</li>)}
          </ul>
        </>
      ) : null}
    </div>
  );
}

function Fields({ fields }: { fields: Field[] }) {
  return (
    <dl class="fields">
      {fields.map((f, i) => (
        <div key={i} class="field">
          <dt>{f.label}</dt>
          <dd>
            {f.text !== undefined ? <span class="field-text">{f.text}</span> : null}
            {f.list ? <ul>{f.list.map((x, j) => <li key={j}>{x}</li>)}</ul> : null}
            {f.fields ? <Fields fields={f.fields} /> : null}
          </dd>
        </div>
      ))}
    </dl>
  );
}

// A design's prototype runs in a frame without scripts or the window's
// origin: it is the model's page, shown to be looked at, never trusted.
function ContractView({ title, contract }: { title: string; contract: Contract }) {
  return (
    <>
      {contract.html ? <iframe class="prototype" title={`Prototype: ${title}`} sandbox="" srcdoc={prototypeDocument(contract.html)} /> : null}
      {contract.fields.length > 0 ? <Fields fields={contract.fields} /> : null}
    </>
  );
}

// A gate the team has not reached yet is not blocked: it waits for the
// steps before it. Only readiness errors block a gate.
function gateWord(status: string, stage: string): string {
  return status === "blocked" && stage !== "blocked" ? "not yet" : status;
}

const OUTCOME_WORDS: Record<string, string> = { completed: "Completed", blocked: "Blocked" };

function ReportView({ text }: { text: string }) {
  if (!text) return null;
  const r = readReport(text);
  return (
    <div class="report small">
      {r.lead ? <p>{r.lead}</p> : null}
      {r.outcome || r.summary ? (
        <p>
          {r.outcome ? <span class={`tag ${r.outcome === "completed" ? "tag-ok" : "tag-warn"}`}>{OUTCOME_WORDS[r.outcome] ?? r.outcome}</span> : null}
          {r.outcome && r.summary ? " " : null}
          {r.summary}
        </p>
      ) : null}
      {r.blockers.length > 0 ? (
        <ul class="blockers" aria-label="Blockers">
          {r.blockers.map((b, i) => <li key={i}>{b}</li>)}
        </ul>
      ) : null}
    </div>
  );
}

function ChecksView({ checks }: { checks: CheckRow[] }) {
  if (checks.length === 0) return null;
  return (
    <ul class="checks small" aria-label="Checks">
      {checks.map((c, i) => (
        <li key={i}>
          <span class={`tag ${c.passed ? "tag-ok" : "tag-bad"}`}>{c.passed ? "passed" : "failed"}</span>
          <code class="mono grow">{c.command}</code>
          {c.final ? <span class="muted">final check</span> : null}
        </li>
      ))}
    </ul>
  );
}

function formatWhen(ms: number): string {
  const d = new Date(ms);
  return d.toDateString() === new Date().toDateString() ? d.toLocaleTimeString() : d.toLocaleString();
}

function ActivityList({ activity }: { activity: Activity[] }) {
  const rows = timeline(activity, formatWhen).slice(-ACTIVITY_SHOWN);
  if (rows.length === 0) return <p class="empty-note">No activity yet.</p>;
  return (
    <ol class="timeline">
      {rows.map((r, i) => (
        <li key={i}>
          <strong>{r.who}</strong> <span>{r.what}</span>
          {r.when ? <span class="muted small when">{r.when}</span> : null}
        </li>
      ))}
    </ol>
  );
}
