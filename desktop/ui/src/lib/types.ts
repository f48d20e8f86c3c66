// Records the interface exchanges with the local API and keeps in its store.

export interface DiffLine {
  // "same", "add", "del" or "gap"; a kind this interface does not know
  // is shown as unchanged text.
  kind: string;
  text: string;
}

export interface DiffView {
  callId?: string;
  // The team task whose worker changed the file in its own worktree; absent
  // for a change to the project.
  worktree?: string;
  target: string;
  added: number;
  removed: number;
  lines: DiffLine[] | null;
}

export type ToolStatus = "queued" | "running" | "waiting" | "done" | "error" | "stopped";

export interface TextBlock {
  kind: "text";
  text: string;
}

export interface ToolBlock {
  kind: "tool";
  id: string;
  callId: string;
  tool: string;
  arguments: string;
  output: string;
  isError: boolean;
  status: ToolStatus;
  exitCode?: number;
  durationMs?: number;
  startedAt?: string;
  finishedAt?: string;
}

export interface SkillBlock {
  kind: "skill";
  id: string;
  name: string;
  origin?: string;
  at?: string;
}

export interface DiffBlock {
  kind: "diff";
  diff: DiffView;
}

export type Block = TextBlock | ToolBlock | SkillBlock | DiffBlock;

export type MessageStatus = "running" | "completed" | "partial" | "paused" | "failed" | "stopped";

export interface Worker {
  description: string;
  step: number;
  status: string;
}

export interface Review {
  pause?: Record<string, unknown>;
  turnId?: string;
  assistantSeq?: number;
  status?: string;
  stopped?: boolean;
  recoverable?: boolean;
  error?: string;
  warnings?: string[];
  verification?: { status?: string; output?: string };
  summary?: { steps?: number; toolCalls?: number; filesChanged?: number; linesAdded?: number; linesRemoved?: number; outputTokens?: number };
  [key: string]: unknown;
}

export interface ClientMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  blocks: Block[];
  status: MessageStatus;
  error?: string;
  warnings?: string[];
  review?: Review;
  steering?: boolean;
  steps?: number;
  toolCalls?: number;
  // Characters of reasoning received; -1 once the turn ended.
  reasoning: number;
  outputTokens?: number;
  streamSeconds?: number;
  workers?: Worker[];
  interrupted?: boolean;
  cacheHit?: number;
  pause?: Record<string, unknown>;
  // A prompt the server could not save.
  unsaved?: boolean;
  // How far text and blocks reached when the current step began.
  stepMark?: StepMark;
  // The current step's request is being retried; its text goes back to the
  // mark when the retry shows something of its own.
  retrying?: boolean;
  // The answer stopped where the model server failed for good.
  cutOff?: boolean;
}

export interface StepMark {
  text: number;
  blocks: number;
  lastText: number;
}

export interface Model {
  id: string;
  description: string;
  reasoning: boolean;
  name: string;
}

export interface Project {
  id: string;
  workspace: string;
  name: string;
  pending?: boolean;
}

export interface SessionView {
  id: string;
  updated: string;
  events: number;
  preview: string;
}

export interface Account {
  id?: string;
  accountId?: string;
  name?: string;
  email?: string;
  plan?: string;
  [key: string]: unknown;
}

export interface AuthStatus {
  signedIn: boolean;
  storage?: string;
  account?: Account;
  accounts?: unknown[];
}

export interface SetupStatus {
  configured?: boolean;
  gatewayConfigured?: boolean;
  modelConfigured?: boolean;
  defaultModel?: string;
  oauthAvailable?: boolean;
  signedIn?: boolean;
  apiKeyFallback?: boolean;
  baseUrl?: string;
  authUrl?: string;
  panelUrl?: string;
  commandConfinement?: boolean;
  // The settings an environment variable holds: "baseUrl", "authUrl",
  // "panelUrl", "defaultModel", "apiKey".
  fromEnvironment?: string[];
  commandIsolation?: "namespaces" | "reduced";
}

export interface StreamEvent {
  event: string;
  data: unknown;
}

export interface Approval {
  // Unique on the client, so one request can leave every queue.
  key: string;
  runKey: string;
  turnId: string;
  tool: string;
  preview: string;
  command: string;
  // What a file tool would write ("- " and "+ " lines for an edit).
  change: string;
  oneTimeOnly: boolean;
  riskReason: string;
  scope: string;
}
