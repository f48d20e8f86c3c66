import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { openLink, openPreview } from "../actions";
import { useNow, useThrottled } from "../hooks";
import { renderMarkdownRun } from "../markdown";
import { markdownRuns, type MarkdownRun as Run, type MarkdownRuns } from "../lib/markdown-runs";
import { diffCopyText, formatElapsed, keyArgument, toolPath } from "../lib/text";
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

interface RunProps {
  run: Run;
  // The text's link definitions (see markdownRuns).
  links: string;
  live: boolean;
}

// One run of markdown; runs that no longer change are never rendered again.
const MarkdownRun = memo(function MarkdownRun({ run, links, live }: RunProps) {
  // The throttle compares texts; the run rendered is always the latest.
  const latest = useRef(run);
  latest.current = run;
  const html = useThrottled(`${links}\u0000${run.text}`, live, run.text.length, () => renderMarkdownRun(latest.current));
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // Code blocks get a copy action.
    for (const pre of Array.from(el.querySelectorAll("pre"))) {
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
  }, [html]);
  return <div ref={ref} class="md-run" dangerouslySetInnerHTML={{ __html: html }} />;
}, (a, b) => a.run.text === b.run.text && a.links === b.links && a.live === b.live);

function Markdown({ text, live }: { text: string; live: boolean }) {
  // The split of the text before, which a streamed answer only extends.
  const before = useRef<MarkdownRuns | undefined>(undefined);
  const { runs, links } = useMemo(() => (before.current = markdownRuns(text, before.current)), [text]);
  const chunks = useMemo(() => chunked(runs, RUNS_PER_CHUNK), [runs]);
  return (
    <div class="md" onClick={onMarkdownClick}>
      {chunks.map((group, i) => (
        <RunChunk key={i} runs={group} links={links} live={live && i === chunks.length - 1} />
      ))}
    </div>
  );
}

// A long answer has thousands of runs. Grouping them keeps each streamed
// frame's work small: only the last group compares its runs, earlier groups
// are skipped by one check, and the browser lays out and paints only the
// groups on screen.
const RUNS_PER_CHUNK = 32;

function chunked<T>(items: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

interface ChunkProps {
  runs: Run[];
  links: string;
  live: boolean;
}

function sameRuns(a: ChunkProps, b: ChunkProps): boolean {
  return (
    a.live === b.live &&
    a.links === b.links &&
    a.runs.length === b.runs.length &&
    a.runs.every((r, i) => r.text === b.runs[i].text)
  );
}

const RunChunk = memo(function RunChunk({ runs, links, live }: ChunkProps) {
  return (
    <div class="md-chunk">
      {runs.map((run, i) => (
        <MarkdownRun key={i} run={run} links={links} live={live && i === runs.length - 1} />
      ))}
    </div>
  );
}, sameRuns);

const statusLabel: Record<ToolBlock["status"], string> = {
  queued: "Queued",
  running: "Running",
  waiting: "Waiting",
  done: "Done",
  error: "Failed",
  stopped: "Stopped",
};

function ToolRow({ block }: { block: ToolBlock }) {
  const [open, setOpen] = useState(false);
  const live = block.status === "running" || block.status === "waiting";
  const now = useNow(live, 1000);
  const started = block.startedAt ? Date.parse(block.startedAt) : NaN;
  const elapsed = block.durationMs !== undefined ? block.durationMs : live && !Number.isNaN(started) ? now - started : undefined;
  const arg = keyArgument(block.tool, block.arguments);
  const path = toolPath(block.arguments);
  return (
    <div class={`tool tool-${block.status}`} data-call-id={block.callId}>
      <button type="button" class="tool-row" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="tool-name">{block.tool}</span>
        <span class="tool-arg" title={arg}>{arg}</span>
        <span class={`chip chip-${block.status}`}>{statusLabel[block.status]}</span>
        {elapsed !== undefined ? <span class="tool-time">{block.durationMs !== undefined && block.durationMs < 1000 ? `${block.durationMs}ms` : formatElapsed(elapsed)}</span> : null}
      </button>
      {open ? (
        <div class="tool-body">
          {path ? (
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
              <pre class={`mono ${block.isError ? "is-error" : ""}`}>{block.output}</pre>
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
    <div class="diff">
      <div class="diff-head">
        <button type="button" class="link-button mono" onClick={() => void openPreview(d.target)} title="Preview this file">
          <IconFile /> {d.target}
        </button>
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

function BlockView({ block, live }: { block: Block; live: boolean }) {
  switch (block.kind) {
    case "text":
      return <Markdown text={block.text} live={live} />;
    case "tool":
      return <ToolRow block={block} />;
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
  return (
    <div class={`msg assistant status-${m.status}`} data-message-id={m.id} aria-busy={live}>
      {m.blocks.map((b, i) => (
        <BlockView key={i} block={b} live={live && i === m.blocks.length - 1} />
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
      {m.status === "failed" ? <div class="msg-error" role="alert">{m.error || "Brevon AI could not answer."}</div> : null}
      {m.status === "paused" ? <div class="msg-warning">{m.error || "Brevon AI paused this turn because an account request limit was reached."}</div> : null}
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

export function Transcript({ messages, loading, error, empty }: { messages: ClientMessage[]; loading: boolean; error: string; empty: preact.ComponentChildren }) {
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
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  });
  const onScroll = () => {
    const el = ref.current;
    if (el) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  };
  return (
    <div class="transcript" ref={ref} onScroll={onScroll} aria-live="polite">
      <div class="transcript-column">
        {error ? <div class="inline-error" role="alert">{error}</div> : null}
        {loading && showSpinner ? (
          <div class="skeleton" aria-label="Loading conversation">
            <div /> <div /> <div />
          </div>
        ) : null}
        {!loading && messages.length === 0 && !error ? empty : null}
        {messages.map((m) => (
          <MessageView key={m.id} m={m} />
        ))}
      </div>
    </div>
  );
}
