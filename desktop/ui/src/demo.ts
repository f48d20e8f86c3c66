// The demo workspace (?demo=1): sample projects, conversations and a sample
// turn played on the client. No route is called while it is on.
import type { ClientMessage, Project, SessionView, StreamEvent } from "./lib/types";
import { BUILTIN_MODELS } from "./lib/models";
import { parseWindows, USAGE_DAYS, type Usage, type UsageDay } from "./lib/usage";
import { emptyWorkspace, skillRow, type WorkspaceData } from "./lib/workspace";
import { notify } from "./notices";
import { store } from "./store";
import type { Run } from "./runs";

const WS = "/home/demo/projects/lighthouse";
const WS2 = "/home/demo/projects/tide-tables";

const projects: Project[] = [
  { id: "demo0000000000a1", workspace: WS, name: "lighthouse" },
  { id: "demo0000000000b2", workspace: WS2, name: "tide-tables" },
];

function ago(minutes: number): string {
  return new Date(Date.now() - minutes * 60_000).toISOString().replace(/\.\d+Z$/, "Z");
}

const chats: Record<string, SessionView[]> = {
  demo0000000000a1: [
    { id: "session-demo-1", updated: ago(12), events: 18, preview: "Add a --dry-run flag to the sync command" },
    { id: "session-demo-2", updated: ago(180), events: 9, preview: "Why does the beacon test flake on CI?" },
  ],
  demo0000000000b2: [{ id: "session-demo-3", updated: ago(60 * 26), events: 6, preview: "Parse the harbour CSV into typed rows" }],
};

const files: Record<string, string> = {
  "src/sync.ts":
    'export interface SyncOptions {\n  dryRun: boolean;\n}\n\nexport async function sync(opts: SyncOptions): Promise<number> {\n  if (opts.dryRun) {\n    console.log("would sync 3 files");\n    return 0;\n  }\n  return push();\n}\n',
  "README.md": "# lighthouse\n\nKeeps the beacon configuration in step across machines.\n",
};

export function demoFile(path: string): string | null {
  const clean = path.replace(/^\.?\//, "").replace(WS + "/", "");
  return files[clean] ?? null;
}

const transcript: ClientMessage[] = [
  {
    id: "m-1-user",
    role: "user",
    text: "Add a --dry-run flag to the sync command",
    blocks: [{ kind: "text", text: "Add a --dry-run flag to the sync command" }],
    status: "completed",
    reasoning: -1,
  },
  {
    id: "m-2-assistant",
    role: "assistant",
    text: "",
    status: "completed",
    reasoning: -1,
    steps: 3,
    toolCalls: 2,
    blocks: [
      { kind: "text", text: "I'll look at how the sync command reads its options first." },
      {
        kind: "tool",
        id: "call_demo_1",
        callId: "call_demo_1",
        tool: "read",
        arguments: '{"path":"src/sync.ts"}',
        output: "export async function sync(): Promise<number> {\n  return push();\n}\n",
        isError: false,
        status: "done",
        durationMs: 14,
      },
      {
        kind: "tool",
        id: "call_demo_2",
        callId: "call_demo_2",
        tool: "edit",
        arguments: '{"path":"src/sync.ts","old_string":"export async function sync()","new_string":"export async function sync(opts: SyncOptions)"}',
        output: "Edited src/sync.ts",
        isError: false,
        status: "done",
        durationMs: 9,
      },
      {
        kind: "diff",
        diff: {
          callId: "call_demo_2",
          target: "src/sync.ts",
          added: 7,
          removed: 1,
          lines: [
            { kind: "add", text: "export interface SyncOptions {" },
            { kind: "add", text: "  dryRun: boolean;" },
            { kind: "add", text: "}" },
            { kind: "add", text: "" },
            { kind: "del", text: "export async function sync(): Promise<number> {" },
            { kind: "add", text: "export async function sync(opts: SyncOptions): Promise<number> {" },
            { kind: "add", text: "  if (opts.dryRun) {" },
            { kind: "add", text: '    console.log("would sync 3 files");' },
            { kind: "gap", text: "" },
            { kind: "same", text: "  return push();" },
          ],
        },
      },
      {
        kind: "text",
        text: "Done. `sync` now takes **`SyncOptions`**; with `dryRun` set it reports what it would push and returns without touching the remote.\n\n- `src/sync.ts`: new `SyncOptions` interface\n- the CLI passes `--dry-run` through",
      },
    ],
  },
];
transcript[1].text = transcript[1].blocks.filter((b) => b.kind === "text").map((b) => (b as { text: string }).text).join("");

export function loadDemo(): void {
  const models = BUILTIN_MODELS.map((m) => ({ ...m }));
  store.set((s) => ({
    ready: true,
    auth: { signedIn: true, storage: "demo", account: { id: "demo", accountId: "personal", name: "Demo user", email: "demo@example.invalid", plan: "Preview" } },
    setup: { configured: true, gatewayConfigured: true, modelConfigured: true, defaultModel: "worker" },
    models,
    modelsStatus: "ready",
    model: models.some((m) => m.id === s.model) ? s.model : "worker",
    projects,
    chatsByProject: chats,
    expanded: { [projects[0].id]: true },
    activeProjectId: projects[0].id,
    activeWorkspace: WS,
    activeSessionId: "session-demo-1",
    messages: transcript,
    pinnedChats: [JSON.stringify([WS, "session-demo-1"])],
    usage: demoUsage(),
    usageStatus: "ready",
    cloudProjectId: DEMO_CLOUD_PROJECT,
    workspace: demoWorkspace(),
  }));
}

const DEMO_CLOUD_PROJECT = "cloud-demo-lighthouse";

// What the workspace overlay shows in the demo: a cloud project with two
// files, two connected services, a local and a cloud schedule with a past
// run, and a skill of each kind.
function demoWorkspace(): WorkspaceData {
  const nextRun = new Date(Date.now() + 9 * 3_600_000).toISOString();
  return {
    ...emptyWorkspace(),
    projects: [{ id: DEMO_CLOUD_PROJECT, name: "Lighthouse" }],
    projectsLoaded: true,
    files: [
      { id: "file-demo-notes", name: "release-notes.md", revision: 3, content: "# Release notes\n\n- sync: --dry-run reports what it would push\n" },
      { id: "file-demo-style", name: "style-guide.md", revision: 1, content: "# Style\n\nTwo spaces, no tabs. Options are interfaces, not positional flags.\n" },
    ],
    connections: [
      { id: "conn-demo-issues", name: "Issue tracker", url: "https://issues.example.invalid/mcp", enabled: true },
      { id: "conn-demo-docs", name: "Docs search", url: "https://docs.example.invalid/mcp", enabled: false },
    ],
    localTasks: [
      {
        id: "local-demo-nightly",
        name: "Nightly tests",
        prompt: "Run the tests and summarise any failure.",
        workspace: WS,
        frequency: "daily",
        enabled: true,
        revision: 2,
        nextRunAt: nextRun,
      },
    ],
    runs: [
      { id: "run-demo-1", taskId: "local-demo-nightly", sessionId: "session-demo-2", status: "completed", error: "", startedAt: ago(60 * 15) },
    ],
    cloudTasks: [
      { id: "cloud-demo-deps", name: "Weekly dependency check", prompt: "List outdated dependencies.", frequency: "weekly", enabled: true, startsAt: nextRun },
    ],
    skills: [
      skillRow({ key: "builtin-review", name: "Code review", description: "Reviews a change for bugs and risky edits.", origin: "builtin", libraryId: "builtin-review", readOnly: true }),
      skillRow({ key: "personal-release", name: "Release checklist", description: "The steps before tagging a release.", origin: "personal", libraryId: "personal-release", slug: "release-checklist", revision: 1, syncState: "synced" }),
      skillRow({ key: "cloud:skill-demo-incident", name: "Incident write-up", description: "Turns notes into an incident report.", origin: "cloud", readOnly: true }),
    ],
  };
}

// A personal skill of the demo as its editor opens it.
export function demoSkill(slug: string): { name: string; description: string; body: string; revision: number } | null {
  if (slug !== "release-checklist") return null;
  return {
    name: "Release checklist",
    description: "The steps before tagging a release.",
    body: "1. Run the tests.\n2. Update the release notes.\n3. Tag the release.",
    revision: 1,
  };
}

// Half a year of made-up use: most weekdays busy, weekends quiet.
function demoUsage(): Usage {
  const days: UsageDay[] = [];
  const start = Date.UTC(2026, 5, 18);
  for (let i = 0; i < USAGE_DAYS; i++) {
    const weekday = i % 7 < 5;
    const tokens = weekday ? 20_000 + ((i * 7919) % 61_000) : i % 3 === 0 ? 4_000 : 0;
    days.push({ date: new Date(start + i * 86_400_000).toISOString().slice(0, 10), tokens, requests: Math.round(tokens / 2_500) });
  }
  return {
    windows: parseWindows({ five_hour: { label: "5 hours", percent_used: 22 }, weekly: { label: "This week", used_percent: 48 } }),
    days,
    totals: null,
  };
}

// Conversations other than the first show a short sample of their own.
export function demoTranscript(sessionId: string): ClientMessage[] {
  if (sessionId === "session-demo-1") return transcript;
  const all = Object.values(chats).flat();
  const s = all.find((c) => c.id === sessionId);
  const q = s?.preview ?? "Hello";
  return [
    { id: "m-1-user", role: "user", text: q, blocks: [{ kind: "text", text: q }], status: "completed", reasoning: -1 },
    {
      id: "m-2-assistant",
      role: "assistant",
      text: "This is a sample conversation in the demo workspace.",
      blocks: [{ kind: "text", text: "This is a sample conversation in the demo workspace." }],
      status: "completed",
      reasoning: -1,
    },
  ];
}

const waiting = new Map<Run, (approved: boolean) => void>();

function pause(ms: number, run: Run): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    run.abort.signal.addEventListener("abort", () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// Plays the sample turn through the same event handling as a real stream.
export async function playDemoTurn(run: Run, prompt: string, emit: (ev: StreamEvent) => void): Promise<void> {
  const sessionId = run.sessionId || `session-demo-${Date.now()}`;
  const turnId = "turn-DEMO" + "A".repeat(22);
  const stopped = () => run.abort.signal.aborted || run.ended;
  emit({ event: "started", data: { sessionId, turnId } });
  emit({ event: "step", data: { step: 1, limit: 0 } });
  const words = `Let me look at the project before I change anything for “${prompt.slice(0, 60)}”. `.split(/(?<= )/);
  for (const w of words) {
    if (stopped()) return;
    emit({ event: "delta", data: { text: w } });
    await pause(35, run);
  }
  emit({ event: "tool", data: { callId: "call_demo_r", name: "read", arguments: '{"path":"README.md"}', startedAt: new Date().toISOString() } });
  await pause(400, run);
  if (stopped()) return;
  emit({ event: "tool_result", data: { callId: "call_demo_r", name: "read", output: files["README.md"], isError: false, durationMs: 11 } });
  emit({ event: "step", data: { step: 2, limit: 0 } });
  emit({ event: "tool", data: { callId: "call_demo_b", name: "bash", arguments: '{"command":"npm test -- --dry-run"}', startedAt: new Date().toISOString() } });
  emit({
    event: "approval",
    data: { turnId, tool: "bash", preview: "npm test -- --dry-run", command: "npm test -- --dry-run", oneTimeOnly: false, riskReason: "Runs the project's test script, which can execute any code.", scope: "bash:npm test" },
  });
  const approved = await new Promise<boolean>((resolve) => {
    waiting.set(run, resolve);
    run.abort.signal.addEventListener("abort", () => resolve(false));
  });
  waiting.delete(run);
  if (stopped()) return;
  emit({ event: "tool_output", data: { callId: "call_demo_b", chunk: approved ? "> lighthouse@1.0.0 test\n> node --test\n\n" : "", stream: "stdout" } });
  await pause(500, run);
  emit({
    event: "tool_result",
    data: approved
      ? { callId: "call_demo_b", name: "bash", output: "> lighthouse@1.0.0 test\n> node --test\n\nok 1 - sync dry run\n# pass 1\n", isError: false, exitCode: 0, durationMs: 812 }
      : { callId: "call_demo_b", name: "bash", output: "Permission denied: bash was not run because you declined it.", isError: true, durationMs: 0 },
  });
  const closing = approved
    ? "The tests pass. In a real workspace I would now edit `src/sync.ts`; the demo keeps your files as they are."
    : "Understood — I did not run the tests. Nothing in the demo workspace changed.";
  for (const w of closing.split(/(?<= )/)) {
    if (stopped()) return;
    emit({ event: "delta", data: { text: w } });
    await pause(30, run);
  }
  emit({ event: "usage", data: { outputTokens: 96, reasoningTokens: 0, billedInputTokens: 1800, decodeMs: 1200 } });
  emit({ event: "done", data: { text: closing, steps: 2, toolCalls: 2, cacheHit: 0.5, stopped: false } });
}

export function answerDemo(run: Run, approved: boolean): void {
  waiting.get(run)?.(approved);
}

export function steerDemo(_run: Run, text: string, emit: (ev: StreamEvent) => void): void {
  emit({ event: "steered", data: { text } });
}

export function leaveDemo(): void {
  const url = new URL(window.location.href);
  url.searchParams.delete("demo");
  window.location.replace(url.toString());
}

export function demoDisabled(what: string): void {
  notify(`${what} is not available in the demo workspace.`);
}
