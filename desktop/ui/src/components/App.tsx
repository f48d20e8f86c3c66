import { useEffect } from "preact/hooks";
import { closeOverlay, newConversation, setSidebarCollapsed } from "../actions";
import { useStore } from "../hooks";
import { store } from "../store";
import { setTheme } from "../theme";
import { stop } from "../turns";
import { SignInDialog, UsageDialog } from "./Account";
import { Composer } from "./Composer";
import { IconAgents, IconCloud, IconGear, IconMoon, IconSearch, IconSidebar, IconSun } from "./icons";
import { AgentsPanel } from "./Agents";
import { ApprovalDialog, Palette, PreviewDialog, SettingsDialog, Toast } from "./Overlays";
import { TeamPanel } from "./Team";
import { WorkspaceOverlay } from "./Workspace";
import { openWorkspace } from "../workspace";
import { ConnectionForm, SetupDialog } from "./Connection";
import { Sidebar } from "./Sidebar";
import { Transcript } from "./Transcript";
import { nextAfter } from "../lib/teamflow";

function onGlobalKey(e: KeyboardEvent) {
  const s = store.get();
  const mod = e.metaKey || e.ctrlKey;
  if (mod && !e.altKey && !e.shiftKey) {
    const k = e.key.toLowerCase();
    if (k === "k") {
      e.preventDefault();
      store.set({ overlay: s.overlay === "command" ? "" : "command" });
      store.flush();
      return;
    }
    if (k === "n") {
      e.preventDefault();
      store.set({ overlay: "" });
      newConversation();
      // The composer takes the focus in this event, not at the next frame:
      // what is typed right after the shortcut belongs in it.
      store.flush();
      return;
    }
    if (k === "b") {
      e.preventDefault();
      setSidebarCollapsed(!s.sidebarCollapsed);
      return;
    }
    if (k === ",") {
      e.preventDefault();
      store.set({ overlay: "settings" });
      store.flush();
      return;
    }
  }
  if (e.key === "Escape" && !e.defaultPrevented) {
    if (s.overlay) {
      e.preventDefault();
      closeOverlay();
    } else if (s.approvals.length === 0 && s.composer.running) {
      e.preventDefault();
      stop();
    } else if (s.workspacePathPrompt) {
      store.set({ workspacePathPrompt: false });
    }
  }
}

export function App() {
  const s = useStore();
  useEffect(() => {
    window.addEventListener("keydown", onGlobalKey);
    return () => window.removeEventListener("keydown", onGlobalKey);
  }, []);

  const project = s.projects.find((p) => p.id === s.activeProjectId);
  const chat = project ? (s.chatsByProject[project.id] ?? []).find((c) => c.id === s.activeSessionId) : undefined;
  const title = s.activeSessionId
    ? s.scheduledNames[s.activeSessionId] || chat?.preview || "Conversation"
    : project
      ? "New conversation"
      : "Brevon AI Reridav";
  const approval = s.approvals[0];
  const approved = s.teamApproved && s.teamApproved.sessionId === s.activeSessionId && !s.composer.running ? nextAfter(s.teamApproved.gate) : null;
  const next = approved ? approved.note : "";

  const empty = (
    <div class="empty-state">
      <img src="/brand/horizon.svg" alt="" width={240} height={120} />
      {project && s.mode === "team" ? (
        <>
          <h1>Plan and build {project.name} with the team</h1>
          <p>
            A coordinator writes a brief and a design, then a plan split into tasks; you approve each before the next begins. Workers build the tasks in
            their own worktrees, QA checks them, and nothing reaches the project until you approve the release.
          </p>
          <p>Start by describing what to build and for whom, and ask for a design first.</p>
        </>
      ) : project ? (
        <>
          <h1>What should we work on in {project.name}?</h1>
          <p>Describe a change, a question or a bug. Brevon AI reads the project, proposes edits and asks before anything risky runs.</p>
        </>
      ) : s.projects.length > 0 ? (
        <>
          <h1>Choose a project to continue</h1>
          <p>Pick one of your projects in the sidebar, or open another folder with “Open folder”. Your conversations are kept per project.</p>
        </>
      ) : (
        <>
          <h1>Open a project folder to begin</h1>
          <p>Choose a folder with “Open folder”, or type its path. Your conversations are kept per project.</p>
        </>
      )}
    </div>
  );

  if (!s.ready) {
    return (
      <div class="boot" aria-busy="true">
        <img src="/brand/mark.svg" alt="Brevon AI" width={40} height={40} />
      </div>
    );
  }

  return (
    <div class={`app ${s.sidebarCollapsed ? "sidebar-collapsed" : ""} ${s.activityPanel ? "with-panel" : ""}`}>
      {!s.sidebarCollapsed ? <Sidebar s={s} /> : null}
      <main class="main">
        <header class="topbar">
          <button type="button" class="icon-button" aria-label={s.sidebarCollapsed ? "Show sidebar (Ctrl+B)" : "Hide sidebar (Ctrl+B)"} onClick={() => setSidebarCollapsed(!s.sidebarCollapsed)}>
            <IconSidebar />
          </button>
          <div class="topbar-title">
            <span class="title" title={title}>{title}</span>
            {project ? <span class="muted mono workspace-path" title={project.workspace}>{project.workspace}</span> : null}
          </div>
          <span class="spacer" />
          {s.demo ? (
            <button type="button" class="button ghost small" onClick={() => void import("../demo").then((d) => d.leaveDemo())}>
              Leave demo
            </button>
          ) : null}
          <button type="button" class="icon-button" aria-label="Commands (Ctrl+K)" title="Commands (Ctrl+K)" onClick={() => store.set({ overlay: "command" })}>
            <IconSearch />
          </button>
          <button type="button" class="icon-button" aria-label="Workspace" title="Workspace: files, connections, schedules, skills" onClick={() => void openWorkspace()}>
            <IconCloud />
          </button>
          <button type="button" class={`icon-button ${s.activityPanel ? "on" : ""}`} aria-label="Agents panel" aria-pressed={!!s.activityPanel}
            onClick={() => store.set({ activityPanel: s.activityPanel ? "" : "agents" })}>
            <IconAgents />
          </button>
          <button type="button" class="icon-button" aria-label={s.resolvedTheme === "dark" ? "Use the light theme" : "Use the dark theme"}
            onClick={() => setTheme(s.resolvedTheme === "dark" ? "light" : "dark")}>
            {s.resolvedTheme === "dark" ? <IconSun /> : <IconMoon />}
          </button>
          <button type="button" class="icon-button" aria-label="Settings (Ctrl+,)" title="Settings (Ctrl+,)" onClick={() => store.set({ overlay: "settings" })}>
            <IconGear />
          </button>
        </header>
        <Transcript messages={s.messages} loading={s.transcriptLoading} error={s.transcriptError} notice={s.transcriptNotice} empty={empty} next={next} />
        <div class="composer-wrap">
          <Composer s={s} />
        </div>
      </main>
      {s.activityPanel === "agents" ? <AgentsPanel s={s} /> : null}
      {s.activityPanel === "team" ? <TeamPanel s={s} /> : null}
      {s.overlay === "command" ? <Palette s={s} /> : null}
      {s.overlay === "settings" ? (
        <SettingsDialog s={s}>
          <ConnectionForm setup={s.setup} />
        </SettingsDialog>
      ) : null}
      {s.overlay === "setup" ? <SetupDialog s={s} /> : null}
      {s.overlay === "signin" ? <SignInDialog s={s} /> : null}
      {s.overlay === "usage" ? <UsageDialog s={s} /> : null}
      {s.overlay === "preview" ? <PreviewDialog s={s} /> : null}
      {s.overlay === "workspace" ? <WorkspaceOverlay s={s} /> : null}
      {approval ? <ApprovalDialog key={approval.key} approval={approval} position={1} total={s.approvals.length} /> : null}
      <Toast s={s} />
    </div>
  );
}
