import { useMemo, useState } from "preact/hooks";
import { chooseFolder, newConversation, openConversation, openProject, openTypedPath, toggleProject, togglePinned } from "../actions";
import { orderChats } from "../lib/order";
import { isScheduled } from "../lib/scheduled";
import type { State } from "../store";
import { store } from "../store";
import { AccountMenu } from "./Account";
import { IconChevron, IconFolder, IconPin, IconPlus } from "./icons";

function relative(updated: string): string {
  const t = Date.parse(updated);
  if (Number.isNaN(t)) return "";
  const m = Math.round((Date.now() - t) / 60000);
  if (m < 1) return "now";
  if (m < 60) return `${m}m`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h`;
  const d = Math.round(h / 24);
  return d < 30 ? `${d}d` : new Date(t).toLocaleDateString();
}

// A conversation's title: a scheduled run's is its schedule's name, marked
// as scheduled; any other's is its first prompt.
function ChatTitle({ id, preview, names }: { id: string; preview: string; names: Record<string, string> }) {
  if (!isScheduled(id)) return <>{preview || id}</>;
  return (
    <>
      <span class="chip chip-scheduled">Scheduled</span> {names[id] || preview || id}
    </>
  );
}

export function PathPrompt() {
  const [value, setValue] = useState("");
  const [refused, setRefused] = useState("");
  return (
    <form class="path-prompt" onSubmit={(e) => (e.preventDefault(), void openTypedPath(value).then(setRefused))}>
      <label for="typed-path">Folder path</label>
      <input id="typed-path" class="mono" value={value} placeholder="/home/you/project" autoFocus
        onInput={(e) => (setValue((e.target as HTMLInputElement).value), setRefused(""))}
        onKeyDown={(e) => e.key === "Escape" && store.set({ workspacePathPrompt: false })} />
      {refused ? <p class="inline-error" role="alert">{refused}</p> : null}
      <div class="row">
        <button type="submit" class="button primary small">Open</button>
        <button type="button" class="button ghost small" onClick={() => store.set({ workspacePathPrompt: false })}>Cancel</button>
      </div>
    </form>
  );
}

export function Sidebar({ s }: { s: State }) {
  const chats = useMemo(() => orderChats(s.projects, s.chatsByProject, s.pinnedChats), [s.projects, s.chatsByProject, s.pinnedChats]);
  const names = useMemo(() => new Map(s.projects.map((p) => [p.workspace, p.name])), [s.projects]);
  const running = new Set(s.runKeys);
  return (
    <nav class="sidebar" aria-label="Projects and conversations">
      <div class="brand">
        <img src="/brand/mark.svg" alt="" width={22} height={22} />
        <span>Reridav</span>
        {s.demo ? <span class="chip chip-waiting">Demo</span> : null}
      </div>
      <div class="side-actions">
        <button type="button" class="button primary block" onClick={() => newConversation()} title="New conversation (Ctrl+N)">
          <IconPlus /> New conversation
        </button>
        <div class="row">
          <button type="button" class="button ghost small grow" onClick={() => void chooseFolder()}>
            <IconFolder /> Open folder
          </button>
          <button type="button" class="button ghost small" onClick={() => store.set({ workspacePathPrompt: !s.workspacePathPrompt })} aria-label="Type a folder path">
            Path…
          </button>
        </div>
        {s.workspacePathPrompt ? <PathPrompt /> : null}
      </div>
      <div class="side-scroll">
        <h2 class="side-heading">Projects</h2>
        {s.projects.length === 0 ? <p class="empty-note">No projects yet. Open a folder to start one.</p> : null}
        <ul class="projects">
          {s.projects.map((p) => {
            const open = !!s.expanded[p.id];
            return (
              <li key={p.id} class={p.id === s.activeProjectId ? "active" : ""}>
                <div class="project-row">
                  <button type="button" class="icon-button" aria-label={open ? `Collapse ${p.name}` : `Expand ${p.name}`} aria-expanded={open} onClick={() => toggleProject(p.id)}>
                    <IconChevron open={open} />
                  </button>
                  <button type="button" class="project-name" title={p.workspace} onClick={() => openProject(p.id)}>
                    {p.name}
                    {p.pending ? <span class="muted"> · new</span> : null}
                  </button>
                  {s.chatsLoading[p.id] ? <span class="spinner" aria-label="Loading" /> : null}
                </div>
                {open && s.chatsError[p.id] ? <p class="inline-error small">{s.chatsError[p.id]}</p> : null}
                {open && !s.chatsLoading[p.id] && (s.chatsByProject[p.id]?.length ?? 0) === 0 && !s.chatsError[p.id] ? (
                  <p class="empty-note small">No conversations yet.</p>
                ) : null}
                {open && (s.chatsByProject[p.id]?.length ?? 0) > 0 ? (
                  <ul class="project-chats" aria-label={`Conversations of ${p.name}`}>
                    {(s.chatsByProject[p.id] ?? []).map((c) => {
                      const active = c.id === s.activeSessionId && p.workspace === s.activeWorkspace;
                      return (
                        <li key={c.id} class={active ? "active" : ""}>
                          <button type="button" class="chat" onClick={() => openConversation(p.workspace, c.id)} aria-current={active ? "page" : undefined}>
                            <span class="chat-title">
                              {running.has(c.id) ? <span class="live-dot" aria-label="Running" /> : null}
                              <ChatTitle id={c.id} preview={c.preview} names={s.scheduledNames} />
                            </span>
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                ) : null}
              </li>
            );
          })}
        </ul>
        <h2 class="side-heading">Conversations</h2>
        {chats.length === 0 ? <p class="empty-note">Conversations of open projects show here.</p> : null}
        <ul class="chats">
          {chats.map((c) => {
            const active = c.session.id === s.activeSessionId && c.workspace === s.activeWorkspace;
            return (
              <li key={`${c.workspace}\u0000${c.session.id}`} class={`${active ? "active" : ""} ${c.pinned ? "pinned" : ""}`}>
                <button type="button" class="chat" onClick={() => openConversation(c.workspace, c.session.id)} aria-current={active ? "page" : undefined}>
                  <span class="chat-title">
                    {running.has(c.session.id) ? <span class="live-dot" aria-label="Running" /> : null}
                    <ChatTitle id={c.session.id} preview={c.session.preview} names={s.scheduledNames} />
                  </span>
                  <span class="chat-meta">
                    {names.get(c.workspace) ?? c.workspace}
                    {c.session.updated ? ` · ${relative(c.session.updated)}` : ""}
                  </span>
                </button>
                <button type="button" class={`icon-button pin ${c.pinned ? "on" : ""}`} aria-pressed={c.pinned}
                  aria-label={c.pinned ? "Unpin conversation" : "Pin conversation"} onClick={() => togglePinned(c.workspace, c.session.id)}>
                  <IconPin />
                </button>
              </li>
            );
          })}
        </ul>
      </div>
      <AccountMenu s={s} />
    </nav>
  );
}
