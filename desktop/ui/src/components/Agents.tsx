// The agent activity panel: every agent of the open conversation, and the
// timeline of the one in focus.
import { useEffect, useRef, useState } from "preact/hooks";
import { enc, q } from "../api";
import { timelineTail } from "../lib/workspace";
import { notify } from "../notices";
import { refresher } from "../lib/refresher";
import { activityCall, isDropped } from "../panels";
import type { State } from "../store";
import { store } from "../store";
import { IconClose } from "./icons";

export const AGENTS_EVERY_MS = 2500;
export const SIGNAL_DELAY_MS = 500;
const PAGE = 50;

interface AgentNode {
  id: string;
  parentId: string | null;
  role: string;
  task: string;
  status: string;
  step: number;
  limit: number;
  currentTool?: string;
  waitingFor?: string;
  summary?: string;
  error?: string;
  canStop: boolean;
  canContinue: boolean;
}

interface ActivityEvent {
  id?: string;
  type?: string;
  at?: string;
  data?: Record<string, unknown>;
}

interface Projection {
  agents?: AgentNode[];
  activeRootId?: string;
}

interface AgentDetail {
  agent?: AgentNode;
  events?: ActivityEvent[];
  truncated?: boolean;
}

function chipOf(status: string): string {
  if (status === "done") return "done";
  if (status === "failed" || status === "stopped") return "error";
  if (status === "waiting" || status === "paused") return "waiting";
  return "running";
}

function eventText(e: ActivityEvent): string {
  const d = e.data ?? {};
  const pick = (k: string) => (typeof d[k] === "string" ? d[k] : "");
  const type = (e.type ?? "").replace(/^agent\//, "");
  const detail = pick("summary") || pick("tool") || pick("text") || pick("reason") || pick("status") || pick("task");
  return detail ? `${type}: ${detail}` : type;
}

export function PanelTabs({ s }: { s: State }) {
  return (
    <div class="panel-head">
      <div class="tabs" role="tablist" aria-label="Side panel">
        <button type="button" role="tab" class={`tab ${s.activityPanel === "agents" ? "on" : ""}`} aria-selected={s.activityPanel === "agents"}
          onClick={() => store.set({ activityPanel: "agents" })}>Agents</button>
        <button type="button" role="tab" class={`tab ${s.activityPanel === "team" ? "on" : ""}`} aria-selected={s.activityPanel === "team"}
          onClick={() => store.set({ activityPanel: "team" })}>Team</button>
      </div>
      <button type="button" class="icon-button" aria-label="Close the side panel" onClick={() => store.set({ activityPanel: "" })}>
        <IconClose />
      </button>
    </div>
  );
}

export function AgentsPanel({ s }: { s: State }) {
  const workspace = s.activeWorkspace;
  const sessionId = s.activeSessionId;
  const focused = s.focusedAgentId;
  const [agents, setAgents] = useState<AgentNode[] | null>(null);
  const [detail, setDetail] = useState<AgentDetail | null>(null);
  const [error, setError] = useState("");
  const [shown, setShown] = useState(PAGE);
  const timer = useRef<ReturnType<typeof refresher> | null>(null);
  const focusRef = useRef(focused);
  focusRef.current = focused;

  useEffect(() => {
    setAgents(null);
    setDetail(null);
    setError("");
    setShown(PAGE);
    if (!workspace || !sessionId || s.demo) return;
    const query = q({ workspace, sessionId });
    const r = refresher(async () => {
      const list = await activityCall<Projection>(`/api/agents?${q({ workspace, sessionId, includeEvents: "false" })}`);
      if (isDropped(list)) return;
      if (list.ok) {
        setAgents(Array.isArray(list.value?.agents) ? list.value.agents : []);
        setError("");
      } else {
        setError(list.message);
      }
      const focus = focusRef.current;
      if (!focus) return;
      const one = await activityCall<AgentDetail>(`/api/agents/${enc(focus)}/transcript?${query}`);
      if (!isDropped(one) && one.ok) setDetail(one.value);
    }, AGENTS_EVERY_MS);
    timer.current = r;
    return () => r.stop();
  }, [workspace, sessionId, s.demo]);

  useEffect(() => {
    setShown(PAGE);
    if (focused) timer.current?.signal(0);
  }, [focused]);

  const revision = useRef(s.activityRevision);
  useEffect(() => {
    if (revision.current === s.activityRevision) return;
    revision.current = s.activityRevision;
    timer.current?.signal(SIGNAL_DELAY_MS);
  }, [s.activityRevision]);

  const control = async (agent: AgentNode, action: "stop" | "continue") => {
    const r = await activityCall<AgentDetail>(`/api/agents/${enc(agent.id)}/${action}`, { body: { workspace, sessionId }, keepText: action === "continue" });
    if (isDropped(r)) return;
    if (!r.ok) {
      notify(r.message, "warning");
      return;
    }
    if (r.value?.agent) setAgents((list) => (list ?? []).map((a) => (a.id === agent.id ? (r.value.agent as AgentNode) : a)));
    timer.current?.signal(0);
  };

  const list = agents ?? [];
  const events = detail?.agent?.id === focused ? (detail.events ?? []) : [];
  const tail = timelineTail(events, shown);
  return (
    <aside class="panel" aria-label="Agents">
      <PanelTabs s={s} />
      {!sessionId ? (
        <p class="empty-note">Agents that Brevon AI starts for parts of a task show here once the conversation has begun.</p>
      ) : error ? (
        <p class="inline-error small" role="alert">{error}</p>
      ) : agents === null ? (
        <div class="spinner" aria-label="Loading" />
      ) : list.length === 0 ? (
        <p class="empty-note">No agents have worked in this conversation yet.</p>
      ) : null}
      <ul class="agents">
        {list.map((a) => (
          <li key={a.id} class={a.id === focused ? "focused" : ""}>
            <button type="button" class="agent-row" aria-pressed={a.id === focused}
              onClick={() => store.set({ focusedAgentId: a.id === focused ? "" : a.id })}>
              <span class={`chip chip-${chipOf(a.status)}`}>{a.status}</span>
              <span class="grow ellipsis" title={a.task}>{a.parentId === null ? "Main agent" : a.task || a.role}</span>
              {a.limit > 0 ? <span class="muted small">{a.step}/{a.limit}</span> : null}
            </button>
            {a.currentTool || a.waitingFor || a.summary || a.error ? (
              <p class="muted small agent-note">{a.error || a.waitingFor || (a.currentTool ? `Using ${a.currentTool}` : a.summary)}</p>
            ) : null}
            {a.canStop ? (
              <button type="button" class="button ghost small" onClick={() => void control(a, "stop")}>Stop</button>
            ) : a.status === "stopped" || a.status === "paused" ? (
              <button type="button" class="button ghost small" onClick={() => void control(a, "continue")}>Continue</button>
            ) : null}
          </li>
        ))}
      </ul>
      {focused && detail?.agent?.id === focused ? (
        <section class="timeline" aria-label="Timeline">
          <h3>Timeline</h3>
          {events.length > tail.length ? (
            <button type="button" class="link-button small" onClick={() => setShown((n) => n + PAGE)}>
              Show {Math.min(PAGE, events.length - tail.length)} earlier
            </button>
          ) : null}
          <ol>
            {tail.map((e, i) => (
              <li key={e.id ?? i}>{eventText(e)}</li>
            ))}
          </ol>
        </section>
      ) : null}
    </aside>
  );
}
