import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { reducedMotion } from "../hooks";
import type { State } from "../store";
import { store, type Effort, type Mode, type WebSearch } from "../store";
import { nextAfter, TEAM_MODE_DESCRIPTION, teamPlaceholders } from "../lib/teamflow";

import { send, setEffort, setMode, setModel, setWebSearch, steer, stop } from "../turns";
import { IconSend, IconStop } from "./icons";
import { Menu, type MenuOption } from "./Menu";

const MIN_HEIGHT = 28;
const MAX_HEIGHT = 220;
const PLACEHOLDER_MS = 7000;

const idlePlaceholders = [
  "Ask Brevon AI to change, explain or test something…",
  "Describe a bug and where you saw it…",
  "Ask for a plan before any file changes…",
  "Paste an error message to investigate…",
];

const modes: MenuOption<Mode>[] = [
  { id: "manual", label: "Ask before acting", description: "Asks you before commands and changes that need approval" },
  { id: "approve", label: "Approve for me", description: "An independent reviewer answers approvals for you" },
  { id: "plan", label: "Plan only", description: "Reads the project and plans; changes nothing" },
  { id: "team", label: "Redoreroru ZOR Idiv (Beta)", description: TEAM_MODE_DESCRIPTION },
];
const efforts: MenuOption<Effort>[] = (["minimal", "low", "medium", "high", "default"] as const).map((x) => ({
  id: x,
  label: x === "default" ? "Default effort" : `${x[0].toUpperCase()}${x.slice(1)} effort`,
}));
const searches: MenuOption<WebSearch>[] = [
  { id: "off", label: "Web search off" },
  { id: "auto", label: "Web search auto" },
  { id: "always", label: "Web search always" },
];

export function Composer({ s }: { s: State }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  const [draft, setDraft] = useState(s.composer.draft);
  const [placeholder, setPlaceholder] = useState(0);
  const running = s.composer.running;

  // Before the paint, as a dialog takes it: keys that follow the request
  // for focus must not reach the page behind.
  useLayoutEffect(() => ref.current?.focus(), [s.composer.focus]);
  useEffect(() => {
    if (running || reducedMotion()) return;
    const t = setInterval(() => setPlaceholder((p) => p + 1), PLACEHOLDER_MS);
    return () => clearInterval(t);
  }, [running]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, el.scrollHeight))}px`;
  }, [draft]);

  const model = s.models.find((m) => m.id === s.model);
  const reasoning = model ? model.reasoning : true;
  const submit = () => {
    const text = draft;
    if (text.trim() === "") return;
    const st = store.get();
    if (st.composer.running) {
      if (!st.composer.turnId) {
        void send(text);
        return;
      }
      void steer(text).then((ok) => ok && setDraft((d) => (d === text ? "" : d)));
      return;
    }
    if (st.activeWorkspace) setDraft("");
    void send(text);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape" && running) {
      e.preventDefault();
      e.stopPropagation();
      stop();
    }
  };
  const next = s.mode === "team" && s.teamApproved && s.teamApproved.sessionId === s.activeSessionId ? nextAfter(s.teamApproved.gate) : null;
  const idle = s.mode === "team" ? teamPlaceholders : idlePlaceholders;
  const ph = running
    ? s.composer.turnId
      ? "Add a direction while Brevon AI works…"
      : "Starting…"
    : !s.activeWorkspace
      ? "Open a folder to start"
      : next
        ? next.placeholder
        : idle[placeholder % idle.length];

  return (
    <form class="composer" onSubmit={(e) => (e.preventDefault(), submit())}>
      <div class={`composer-box ${running ? "is-running" : ""}`}>
        <textarea
          ref={ref}
          rows={1}
          value={draft}
          placeholder={ph}
          aria-label="Message"
          onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)}
          onKeyDown={onKey}
        />
        <div class="composer-bar">
          {/* The menus wrap among themselves; the send button keeps its place
              at the end of the last row however narrow the column gets. */}
          <div class="composer-menus">
            <Menu label="Mode" value={s.mode} options={modes} onChange={setMode} />
            <Menu label="Model" value={s.model} disabled={s.modelsStatus === "loading" && s.models.length === 0}
              options={s.models.map((m) => ({ id: m.id, label: m.name, title: m.description }))} onChange={setModel} />
            <Menu label="Effort" value={s.effort} options={efforts} disabled={!reasoning}
              title={reasoning ? "Reasoning effort" : "This model does not reason"} onChange={setEffort} />
            <Menu label="Web search" value={s.webSearch} options={searches} onChange={setWebSearch} />
          </div>
          <div class="composer-actions">
            {s.composer.tokensPerSecond > 0 ? <span class="tps">{s.composer.tokensPerSecond.toFixed(0)} tok/s</span> : null}
            {running ? (
              <>
                {draft.trim() !== "" ? (
                  <button type="submit" class="button secondary" disabled={s.composer.steering} title="Send as a direction (Enter)">
                    Steer
                  </button>
                ) : null}
                <button type="button" class="button stop" onClick={() => stop()} aria-label="Stop (Escape)" title="Stop (Escape)">
                  <IconStop /> Stop
                </button>
              </>
            ) : (
              <button type="submit" class="button primary" aria-label="Send (Enter)" title="Send (Enter)" disabled={draft.trim() === ""}>
                <IconSend />
              </button>
            )}
          </div>
        </div>
      </div>
    </form>
  );
}
