import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { openLink, openPreview } from "../actions";
import { useNow } from "../hooks";
import { cleanRuns, runElements, type CleanRun } from "../markdown";
import { markdownRuns, type MarkdownRun as Run, type MarkdownRuns } from "../lib/markdown-runs";
import { deniedCall, diffCopyText, formatElapsed, keyArgument, toolPath } from "../lib/text";
import { pauseResumeText, stableKeys, type ShownKeys } from "../lib/transcript";
import type { Block, ClientMessage, DiffBlock, SkillBlock, ToolBlock } from "../lib/types";
import { notify } from "../notices";
import { IconCopy, IconFile, IconSkill } from "./icons";

async function copy(text: string, what: string) {
  try {
    await navigator.clipboard.writeText(text);
    notify(`${what} copied.`);
  } catch {
    notify(`Brevon AI could not copy the ${what.toLowerCase()}.`, "warning");
  }
}

// Clicks on links inside model text go through the link route, never the view.
function onMarkdownClick(e: MouseEvent) {
  const target = e.target as HTMLElement | null;
  const a = target?.closest?.("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (href.startsWith("#") || href === "") return;
  void openLink(href);
}

// Code blocks get a copy action.
function addCopyButtons(run: HTMLElement) {
  for (const pre of Array.from(run.querySelectorAll("pre"))) {
    if (pre.querySelector(".code-copy")) continue;
    const b = document.createElement("button");
    b.type = "button";
    b.className = "code-copy";
    b.textContent = "Copy";
    b.addEventListener("click", (ev) => {
      ev.stopPropagation();
      void copy(pre.querySelector("code")?.textContent ?? pre.textContent ?? "", "Code");
    });
    pre.appendChild(b);
  }
}

// While an answer streams, its last run is rendered again at most this
// often (longer for a long run, whose every rendering costs more); the runs
// before it are final and rendered once.
function liveInterval(run: Run): number {
  return Math.min(400, Math.max(40, run.text.length / 250));
}

// At most this much new markdown is rendered in one pass; the rest follows
// in the next tasks. A fast stream, or a long answer shown at once, would
// otherwise hold the page for as long as all of it takes.
const PASS_CHARS = 12_000;

// A long answer has thousands of runs. Grouping them keeps each pass small:
// only the groups that changed are compared, and the browser lays out and
// paints only the groups on screen.
const RUNS_PER_CHUNK = 32;

interface Shown {
  runs: Run[];
  clean: CleanRun[];
  chunks: CleanRun[][];
  // When the growing last run was last rendered.
  liveAt: number;
}

function Markdown({ text, live }: { text: string; live: boolean }) {
  // The split of the text before, which a streamed answer only extends.
  const before = useRef<MarkdownRuns | undefined>(undefined);
  const { runs } = useMemo(() => (before.current = markdownRuns(text, before.current)), [text]);
  const shown = useRef<Shown>({ runs: [], clean: [], chunks: [], liveAt: 0 });
  const [, wake] = useReducer((x: number, _: unknown) => x + 1, 0);
  const prev = shown.current;
  const now = Date.now();
  // Runs shown before and not lexed again keep their HTML.
  let same = 0;
  while (same < prev.runs.length && same < runs.length && prev.runs[same] === runs[same]) same++;
  const last = runs.length - 1;
  let wakeIn = -1;
  if (live && prev.runs.length === runs.length && same === last && now < prev.liveAt + liveInterval(runs[last])) {
    // Only the growing run changed, and too soon: it shows its last HTML.
    wakeIn = prev.liveAt + liveInterval(runs[last]) - now;
  } else if (same < runs.length || prev.runs.length !== runs.length) {
    let end = same;
    for (let chars = 0; end < runs.length && (end === same || chars + runs[end].text.length <= PASS_CHARS); end++) {
      chars += runs[end].text.length;
    }
    const clean = prev.clean.slice(0, same).concat(cleanRuns(runs.slice(same, end)));
    const from = Math.floor(same / RUNS_PER_CHUNK);
    const chunks = prev.chunks.slice(0, from);
    for (let i = from * RUNS_PER_CHUNK; i < clean.length; i += RUNS_PER_CHUNK) chunks.push(clean.slice(i, i + RUNS_PER_CHUNK));
    shown.current = { runs: runs.slice(0, end), clean, chunks, liveAt: end === runs.length ? now : prev.liveAt };
    if (end < runs.length) wakeIn = 0;
  }
  useEffect(() => {
    if (wakeIn < 0) return;
    const t = setTimeout(() => wake(undefined), wakeIn);
    return () => clearTimeout(t);
  });
  return (
    <div class="md" onClick={onMarkdownClick}>
      {shown.current.chunks.map((group, i) => (
        <RunChunk key={i} runs={group} />
      ))}
    </div>
  );
}

function sameRuns(a: { runs: CleanRun[] }, b: { runs: CleanRun[] }): boolean {
  return a.runs === b.runs || (a.runs.length === b.runs.length && a.runs.every((r, i) => r.html === b.runs[i].html));
}

// A group of runs. Its runs are the page's own elements rather than one
// component each, so that the new runs of a pass are parsed together; runs
// that did not change keep their elements (and a selection in them).
const RunChunk = memo(function RunChunk({ runs }: { runs: CleanRun[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const shown = useRef<CleanRun[]>([]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const before = shown.current;
    let keep = 0;
    while (keep < before.length && keep < runs.length && before[keep].html === runs[keep].html) keep++;
    while (el.childNodes.length > keep) el.lastChild!.remove();
    const added = runElements(runs.slice(keep));
    el.append(...added);
    for (let i = 0; i < added.length; i++) if (runs[keep + i].html.includes("<pre")) addCopyButtons(added[i]);
    shown.current = runs;
  }, [runs]);
  return <div class="md-chunk" ref={ref} />;
}, sameRuns);

const statusLabel: Record<ToolBlock["status"], string> = {
  queued: "Queued",
  running: "Running",
  waiting: "Waiting",
  done: "Done",
  error: "Failed",
  stopped: "Stopped",
};

// Where a team worker's change is: its task's worktree, until the release.
function worktreeNote(task: string): string {
  return `In the worktree of task ${task}, not in the project: it reaches the project when you approve the release.`;
}

function ToolRow({ block, worktree }: { block: ToolBlock; worktree?: string }) {
  const [open, setOpen] = useState(false);
  const live = block.status === "running" || block.status === "waiting";
  const now = useNow(live, 1000);
  const started = block.startedAt ? Date.parse(block.startedAt) : NaN;
  const elapsed = block.durationMs !== undefined ? block.durationMs : live && !Number.isNaN(started) ? now - started : undefined;
  const arg = keyArgument(block.tool, block.arguments);
  const path = toolPath(block.arguments);
  const denied = block.status === "error" && deniedCall(block);
  const chip = denied ? "denied" : block.status;
  return (
    <div class={`tool tool-${chip} ${worktree ? "in-worktree" : ""}`} data-call-id={block.callId}>
      <button type="button" class="tool-row" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="tool-name">{block.tool}</span>
        <span class="tool-arg" title={arg}>{arg}</span>
        {worktree ? <span class="worktree-chip" title={worktreeNote(worktree)}>worktree {worktree}</span> : null}
        <span class={`chip chip-${chip}`}>{denied ? "Denied" : statusLabel[block.status]}</span>
        {elapsed !== undefined ? <span class="tool-time">{block.durationMs !== undefined && block.durationMs < 1000 ? `${block.durationMs}ms` : formatElapsed(elapsed)}</span> : null}
      </button>
      {open ? (
        <div class="tool-body">
          {path && !worktree ? (
            <button type="button" class="link-button" onClick={() => void openPreview(path)}>
              <IconFile /> Open {path}
            </button>
          ) : null}
          <div class="tool-label">Arguments</div>
          <pre class="mono">{prettyArgs(block.arguments)}</pre>
          {block.output ? (
            <>
              <div class="tool-label">
                Output{block.exitCode !== undefined ? ` · exit code ${block.exitCode}` : ""}
              </div>
              <pre class={`mono ${block.isError && !denied ? "is-error" : ""}`}>{block.output}</pre>
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function prettyArgs(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

function DiffView({ block }: { block: DiffBlock }) {
  const d = block.diff;
  return (
    <div class={`diff ${d.worktree ? "in-worktree" : ""}`} data-worktree={d.worktree}>
      {d.worktree ? <div class="diff-where">{worktreeNote(d.worktree)}</div> : null}
      <div class="diff-head">
        {d.worktree ? (
          // The project's file is not this one: no preview of it.
          <span class="mono diff-target">
            <IconFile /> {d.target}
          </span>
        ) : (
          <button type="button" class="link-button mono" onClick={() => void openPreview(d.target)} title="Preview this file">
            <IconFile /> {d.target}
          </button>
        )}
        <span class="diff-counts">
          <span class="add">+{d.added}</span> <span class="del">−{d.removed}</span>
        </span>
        <button type="button" class="icon-button" aria-label="Copy diff" onClick={() => void copy(diffCopyText(d.target, d.lines), "Diff")}>
          <IconCopy />
        </button>
      </div>
      <div class="diff-lines mono" role="table">
        {(d.lines ?? []).map((l, i) =>
          l.kind === "gap" ? (
            <div key={i} class="diff-line gap" role="row">
              <span class="gutter">⋯</span>
              <span />
            </div>
          ) : (
            <div key={i} class={`diff-line ${l.kind}`} role="row">
              <span class="gutter">{l.kind === "add" ? "+" : l.kind === "del" ? "−" : " "}</span>
              <span class="code">{l.text}</span>
            </div>
          ),
        )}
      </div>
    </div>
  );
}

function Skill({ block }: { block: SkillBlock }) {
  return (
    <div class="skill">
      <IconSkill /> <span>Used skill</span> <strong>{block.name}</strong>
    </div>
  );
}

function BlockView({ block, live, worktrees }: { block: Block; live: boolean; worktrees: Map<string, string> | null }) {
  switch (block.kind) {
    case "text":
      return <Markdown text={block.text} live={live} />;
    case "tool":
      return <ToolRow block={block} worktree={worktrees?.get(block.callId)} />;
    case "diff":
      return <DiffView block={block} />;
    case "skill":
      return <Skill block={block} />;
  }
}

function footer(m: ClientMessage): string {
  const parts: string[] = [];
  if (m.steps) parts.push(`${m.steps} ${m.steps === 1 ? "step" : "steps"}`);
  if (m.toolCalls) parts.push(`${m.toolCalls} tool ${m.toolCalls === 1 ? "call" : "calls"}`);
  if (m.outputTokens) parts.push(`${m.outputTokens} tokens`);
  if (m.streamSeconds && m.outputTokens) parts.push(`${(m.outputTokens / m.streamSeconds).toFixed(0)} tok/s`);
  return parts.join(" · ");
}

// The calls whose change a team worker made in its task's worktree, by call
// id: their rows say so as their diffs do.
function worktreeCalls(blocks: Block[]): Map<string, string> | null {
  let out: Map<string, string> | null = null;
  for (const b of blocks) {
    if (b.kind === "diff" && b.diff.worktree && b.diff.callId) (out ??= new Map()).set(b.diff.callId, b.diff.worktree);
  }
  return out;
}

const MessageView = memo(function MessageView({ m }: { m: ClientMessage }) {
  if (m.role === "user") {
    return (
      <div class={`msg user ${m.steering ? "steering" : ""} ${m.unsaved ? "unsaved" : ""}`} data-message-id={m.id}>
        {m.steering ? <div class="msg-label">Direction while working</div> : null}
        {m.unsaved ? <div class="msg-label unsaved-label">Not saved</div> : null}
        <div class="user-text">{m.text}</div>
      </div>
    );
  }
  const live = m.status === "running";
  const hasContent = m.blocks.length > 0;
  const worktrees = worktreeCalls(m.blocks);
  return (
    <div class={`msg assistant status-${m.status}`} data-message-id={m.id} aria-busy={live}>
      {m.blocks.map((b, i) => (
        <BlockView key={i} block={b} live={live && i === m.blocks.length - 1} worktrees={worktrees} />
      ))}
      {live && !hasContent ? (
        <div class="thinking" role="status">
          <span class="dot" />
          <span class="dot" />
          <span class="dot" />
          {m.reasoning > 0 ? <span class="thinking-label">Thinking…</span> : <span class="thinking-label">Working…</span>}
        </div>
      ) : null}
      {m.workers && m.workers.length ? (
        <ul class="workers">
          {m.workers.map((w) => (
            <li key={w.description}>
              <span class={`chip chip-${w.status === "done" ? "done" : w.status === "failed" ? "error" : w.status === "stopped" ? "stopped" : "running"}`}>{w.status}</span>
              <span>{w.description}</span>
              {w.step ? <span class="muted">step {w.step}</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
      {m.status === "failed" && m.cutOff ? <div class="msg-note cut-off-note">The answer was cut off here.</div> : null}
      {m.status === "failed" ? <div class="msg-error" role="alert">{m.error || "Brevon AI could not answer."}</div> : null}
      {m.status === "paused" ? <div class="msg-warning">{m.error || "Brevon AI paused this turn because an account request limit was reached."}</div> : null}
      {m.status === "paused" && pauseResumeText(m.pause) ? <div class="msg-note">{pauseResumeText(m.pause)}</div> : null}
      {m.status === "stopped" ? <div class="msg-note">Stopped.</div> : null}
      {m.warnings && m.warnings.length ? (
        <ul class="msg-warnings">
          {m.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      ) : null}
      {!live && footer(m) ? <div class="msg-footer">{footer(m)}</div> : null}
    </div>
  );
});

function useStableKeys(messages: ClientMessage[]): string[] {
  const last = useRef<ShownKeys>({ messages: [], keys: [] });
  if (last.current.messages !== messages) last.current = { messages, keys: stableKeys(last.current, messages) };
  return last.current.keys;
}

export function Transcript({ messages, loading, error, notice, empty, next }: { messages: ClientMessage[]; loading: boolean; error: string; notice: string; empty: preact.ComponentChildren; next: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const [showSpinner, setShowSpinner] = useState(false);
  useEffect(() => {
    if (!loading) {
      setShowSpinner(false);
      return;
    }
    const t = setTimeout(() => setShowSpinner(true), 300);
    return () => clearTimeout(t);
  }, [loading]);
  // Kept at the bottom while pinned, whenever the content grows: also when
  // an answer fills in over several passes after the transcript rendered.
  const column = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const inner = column.current;
    if (!el || !inner) return;
    const pin = () => {
      if (pinned.current) el.scrollTop = el.scrollHeight;
    };
    pin();
    const ro = new ResizeObserver(pin);
    ro.observe(inner);
    return () => ro.disconnect();
  }, []);
  const keys = useStableKeys(messages);
  const onScroll = () => {
    const el = ref.current;
    if (el) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  };
  return (
    <div class="transcript" ref={ref} onScroll={onScroll} aria-live="polite">
      <div class="transcript-column" ref={column}>
        {error ? <div class="inline-error" role="alert">{error}</div> : null}
        {notice ? <div class="inline-notice" role="status">{notice}</div> : null}
        {loading && showSpinner ? (
          <div class="skeleton" aria-label="Loading conversation">
            <div /> <div /> <div />
          </div>
        ) : null}
        {!loading && messages.length === 0 && !error ? empty : null}
        {messages.map((m, i) => (
          <MessageView key={keys[i]} m={m} />
        ))}
        {next && !loading ? <div class="msg-next" role="status">{next}</div> : null}
      </div>
    </div>
  );
}
