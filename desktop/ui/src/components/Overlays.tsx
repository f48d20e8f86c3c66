import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { chooseFolder, closeOverlay, newConversation, openProject, PREVIEW_FAILED, setSidebarCollapsed, startup } from "../actions";
import { confinementNote } from "../lib/setupform";
import { formatScope } from "../lib/text";
import type { Approval } from "../lib/types";
import { dismissNotice } from "../notices";
import type { State, Theme } from "../store";
import { store } from "../store";
import { setTheme } from "../theme";
import { answerApproval } from "../turns";
import { openWorkspace } from "../workspace";
import { IconClose } from "./icons";

// Keeps Tab inside a dialog and focuses its first control. The focus moves
// before the first paint: keys typed right after the shortcut that opened
// the dialog must land in it, not in the field behind it.
function useFocusTrap(ref: { current: HTMLElement | null }) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const previous = document.activeElement as HTMLElement | null;
    const first = el.querySelector<HTMLElement>("[data-autofocus]") ?? el.querySelector<HTMLElement>("button, input, select, textarea");
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const items = Array.from(el.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex='0']")).filter((x) => !x.hasAttribute("disabled"));
      if (items.length === 0) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && i <= 0) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && i === items.length - 1) {
        e.preventDefault();
        items[0].focus();
      }
    };
    el.addEventListener("keydown", onKey);
    return () => {
      el.removeEventListener("keydown", onKey);
      previous?.focus?.();
    };
  }, []);
}

export function ApprovalDialog({ approval, position, total }: { approval: Approval; position: number; total: number }) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  useFocusTrap(ref);
  const answer = async (approved: boolean, always: boolean) => {
    if (busy) return;
    setBusy(true);
    try {
      await answerApproval(approval, approved, always);
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "TEXTAREA" || target.tagName === "INPUT")) return;
      let choice: [approved: boolean, always: boolean] | null = null;
      if (e.key === "d" || e.key === "D") choice = [false, false];
      else if ((e.key === "a" || e.key === "A") && !approval.oneTimeOnly) choice = [true, true];
      else if (e.key === "o" || e.key === "O") choice = [true, false];
      if (!choice) return;
      e.preventDefault();
      void answer(...choice);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });
  const detail = approval.command || approval.preview;
  return (
    <div class="scrim approval-scrim">
      <div class="sheet approval" role="alertdialog" aria-modal="true" aria-labelledby="approval-title" ref={ref}>
        <div class="sheet-head">
          <h2 id="approval-title">Allow {approval.tool}?</h2>
          {total > 1 ? <span class="muted">{position} of {total} waiting</span> : null}
        </div>
        <p class="approval-reason">{approval.riskReason || "This action needs your approval before it runs."}</p>
        {detail ? <pre class="mono approval-command">{detail}</pre> : <p class="muted">No details came with this request.</p>}
        {approval.change ? (
          <>
            <div class="tool-label">{approval.tool === "edit" ? "The change" : "What will be written"}</div>
            <pre class="mono approval-command approval-change" aria-label="What will be written">
              {approval.tool === "edit"
                ? approval.change.split("\n").map((line, i, all) => (
                    <span key={i} class={line.startsWith("+ ") ? "line-add" : line.startsWith("- ") ? "line-del" : ""}>
                      {line}
                      {i < all.length - 1 ? "\n" : ""}
                    </span>
                  ))
                : approval.change}
            </pre>
          </>
        ) : null}
        {!approval.oneTimeOnly && approval.scope ? (
          <p class="approval-scope">
            “Always allow” covers <strong>{formatScope(approval.scope)}</strong> for the rest of this conversation.
          </p>
        ) : null}
        <div class="sheet-actions">
          <button type="button" class="button ghost" disabled={busy} onClick={() => void answer(false, false)}>
            Deny <kbd>D</kbd>
          </button>
          {!approval.oneTimeOnly ? (
            <button type="button" class="button secondary" disabled={busy} onClick={() => void answer(true, true)}>
              Always allow <kbd>A</kbd>
            </button>
          ) : null}
          <button type="button" class="button primary" data-autofocus disabled={busy} onClick={() => void answer(true, false)}>
            Allow once <kbd>O</kbd>
          </button>
        </div>
      </div>
    </div>
  );
}

export function Sheet({ title, children, wide, label }: { title: string; children: preact.ComponentChildren; wide?: boolean; label?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref);
  return (
    <div class="scrim" onMouseDown={(e) => e.target === e.currentTarget && closeOverlay()}>
      <div class={`sheet ${wide ? "wide" : ""}`} role="dialog" aria-modal="true" aria-label={label ?? title} ref={ref}>
        <div class="sheet-head">
          <h2>{title}</h2>
          <button type="button" class="icon-button" aria-label="Close (Escape)" onClick={() => closeOverlay()}>
            <IconClose />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function PreviewDialog({ s }: { s: State }) {
  const p = s.preview;
  if (!p) return null;
  return (
    <Sheet title={p.path} wide label="File preview">
      {p.loading ? <div class="spinner" aria-label="Loading" /> : p.failed ? <p class="inline-error" role="alert">{PREVIEW_FAILED}</p> : <pre class="mono preview-text">{p.content}</pre>}
    </Sheet>
  );
}

// `children`: the connection form, which lives with the account screens.
export function SettingsDialog({ s, children }: { s: State; children?: preact.ComponentChildren }) {
  const themes: { id: Theme; label: string }[] = [
    { id: "system", label: "Match the system" },
    { id: "light", label: "Light" },
    { id: "dark", label: "Dark" },
  ];
  return (
    <Sheet title="Settings">
      <fieldset class="field">
        <legend>Theme</legend>
        {themes.map((t) => (
          <label key={t.id} class="radio">
            <input type="radio" name="theme" value={t.id} checked={s.theme === t.id} onChange={() => setTheme(t.id)} />
            {t.label}
          </label>
        ))}
      </fieldset>
      {s.demo ? (
        <p class="muted">Account and connection settings are not available in the demo workspace.</p>
      ) : s.setup ? (
        <p class="muted">
          {s.setup.configured ? "Brevon AI is connected" : "Brevon AI is not fully set up yet"}
          {s.setup.defaultModel ? ` · default model ${s.setup.defaultModel}` : ""}.
        </p>
      ) : null}
      {s.demo || !confinementNote(s.setup) ? null : (
        <p class="msg-warning" role="note">
          {confinementNote(s.setup)}
        </p>
      )}
      {s.demo ? null : children}
    </Sheet>
  );
}

interface Command {
  id: string;
  label: string;
  hint?: string;
  run: () => void;
}

export function Palette({ s }: { s: State }) {
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const commands = useMemo<Command[]>(() => {
    const list: Command[] = [
      { id: "new", label: "New conversation", hint: "Ctrl N", run: () => newConversation() },
      { id: "folder", label: "Open folder…", run: () => void chooseFolder() },
      { id: "path", label: "Open folder by path…", run: () => store.set({ workspacePathPrompt: true, sidebarCollapsed: false }) },
      { id: "sidebar", label: s.sidebarCollapsed ? "Show sidebar" : "Hide sidebar", hint: "Ctrl B", run: () => setSidebarCollapsed(!s.sidebarCollapsed) },
      { id: "settings", label: "Settings", hint: "Ctrl ,", run: () => store.set({ overlay: "settings" }) },
      { id: "light", label: "Theme: light", run: () => setTheme("light") },
      { id: "dark", label: "Theme: dark", run: () => setTheme("dark") },
      { id: "system", label: "Theme: match the system", run: () => setTheme("system") },
      { id: "agents", label: s.activityPanel ? "Hide agents panel" : "Show agents panel", run: () => store.set({ activityPanel: s.activityPanel ? "" : "agents" }) },
      { id: "workspace", label: "Workspace: files, connections, schedules, skills", run: () => void openWorkspace() },
      { id: "team", label: "Show team panel", run: () => store.set({ activityPanel: "team" }) },
      { id: "reload", label: "Reload projects", run: () => void startup() },
    ];
    if (s.demo) list.push({ id: "leave", label: "Leave the demo", run: () => void import("../demo").then((d) => d.leaveDemo()) });
    for (const p of s.projects) list.push({ id: `p-${p.id}`, label: `Open project ${p.name}`, hint: p.workspace, run: () => openProject(p.id) });
    return list;
  }, [s.projects, s.sidebarCollapsed, s.activityPanel, s.demo]);
  const q = query.trim().toLowerCase();
  const shown = q ? commands.filter((c) => c.label.toLowerCase().includes(q) || (c.hint ?? "").toLowerCase().includes(q)) : commands;
  const pick = (c: Command | undefined) => {
    if (!c) return;
    store.set({ overlay: "" });
    c.run();
  };
  return (
    <Sheet title="Commands">
      <input class="palette-input" placeholder="Type a command or a project" value={query} data-autofocus aria-label="Command"
        onInput={(e) => {
          setQuery((e.target as HTMLInputElement).value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") {
            e.preventDefault();
            setIndex((i) => Math.min(shown.length - 1, i + 1));
          } else if (e.key === "ArrowUp") {
            e.preventDefault();
            setIndex((i) => Math.max(0, i - 1));
          } else if (e.key === "Enter") {
            e.preventDefault();
            pick(shown[index]);
          }
        }} />
      <ul class="palette" role="listbox">
        {shown.length === 0 ? <li class="empty-note">No command matches.</li> : null}
        {shown.map((c, i) => (
          <li key={c.id} role="option" aria-selected={i === index} class={i === index ? "selected" : ""} onMouseEnter={() => setIndex(i)} onClick={() => pick(c)}>
            <span>{c.label}</span>
            {c.hint ? <span class="muted mono">{c.hint}</span> : null}
          </li>
        ))}
      </ul>
    </Sheet>
  );
}

export function Toast({ s }: { s: State }) {
  if (!s.notice) return null;
  return (
    <div class={`toast toast-${s.notice.tone}`} role={s.notice.tone === "info" ? "status" : "alert"}>
      <span>{s.notice.text}</span>
      <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => dismissNotice()}>
        <IconClose />
      </button>
    </div>
  );
}
