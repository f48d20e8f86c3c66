// The interface's single store: one state record, replaced on every change.
// Subscribers hear of changes once per animation frame, so a turn streaming
// thousands of events repaints at most once a frame.
import type { Approval, AuthStatus, ClientMessage, Model, Project, SessionView, SetupStatus } from "./lib/types";
import { emptyWorkspace, type WorkspaceData } from "./lib/workspace";
import type { Usage } from "./lib/usage";

export type Mode = "manual" | "plan" | "approve" | "team";
export type Effort = "minimal" | "low" | "medium" | "high" | "default";
export type WebSearch = "off" | "auto" | "always";
export type Theme = "light" | "dark" | "system";
export type Overlay = "" | "command" | "settings" | "setup" | "signin" | "usage" | "workspace" | "preview";

export interface Composer {
  draft: string;
  running: boolean;
  turnId: string;
  steering: boolean;
  focus: number;
  tokensPerSecond: number;
}

export interface Notice {
  id: number;
  text: string;
  tone: "info" | "warning" | "error";
}

export interface Preview {
  path: string;
  content: string;
  failed: boolean;
  loading: boolean;
}

// The device-code sign-in on screen.
export interface SignIn {
  phase: "starting" | "waiting" | "approved" | "denied" | "expired" | "error";
  userCode: string;
  verificationUrl: string;
  expiresAt: number;
  intervalMs: number;
  message: string;
}

export interface State {
  ready: boolean;
  demo: boolean;
  theme: Theme;
  resolvedTheme: "light" | "dark";
  auth: AuthStatus | null;
  setup: SetupStatus | null;
  models: Model[];
  modelsStatus: "loading" | "ready" | "error";
  model: string;
  projects: Project[];
  chatsByProject: Record<string, SessionView[]>;
  // The schedule's name of each conversation a local schedule's run wrote.
  scheduledNames: Record<string, string>;
  expanded: Record<string, boolean>;
  chatsLoading: Record<string, boolean>;
  chatsError: Record<string, string>;
  activeProjectId: string;
  activeWorkspace: string;
  activeSessionId: string;
  cloudProjectId: string;
  messages: ClientMessage[];
  transcriptLoading: boolean;
  transcriptError: string;
  // Said once above the transcript: its file held damage that was passed over.
  transcriptNotice: string;
  mode: Mode;
  effort: Effort;
  webSearch: WebSearch;
  composer: Composer;
  approvals: Approval[];
  runKeys: string[];
  backgroundMessages: Record<string, ClientMessage[]>;
  usage: Usage | null;
  usageStatus: "idle" | "loading" | "ready" | "error";
  // Why the last usage load fell short; the figures before it stay.
  usageError: string;
  signin: SignIn | null;
  throughputByChat: Record<string, { tokens: number; ms: number }>;
  activityPanel: "" | "agents" | "team";
  activityRevision: number;
  // The team gate last approved from this window, and in which
  // conversation: what to ask next follows from it until the next prompt.
  teamApproved: { sessionId: string; gate: string } | null;
  // Counts the live events that change what the team panel shows.
  teamRevision: number;
  focusedAgentId: string;
  pinnedChats: string[];
  overlay: Overlay;
  workspaceTab: "files" | "mcp" | "schedules" | "skills";
  workspacePathPrompt: boolean;
  workspace: WorkspaceData;
  sidebarCollapsed: boolean;
  mobileSidebarOpen: boolean;
  notice: Notice | null;
  preview: Preview | null;
}

export const emptyComposer: Composer = { draft: "", running: false, turnId: "", steering: false, focus: 0, tokensPerSecond: 0 };

export function initialState(): State {
  return {
    ready: false,
    demo: false,
    theme: "system",
    resolvedTheme: "light",
    auth: null,
    setup: null,
    models: [],
    modelsStatus: "loading",
    model: "worker",
    projects: [],
    chatsByProject: {},
    scheduledNames: {},
    expanded: {},
    chatsLoading: {},
    chatsError: {},
    activeProjectId: "",
    activeWorkspace: "",
    activeSessionId: "",
    cloudProjectId: "",
    messages: [],
    transcriptLoading: false,
    transcriptError: "",
    transcriptNotice: "",
    mode: "manual",
    effort: "medium",
    webSearch: "off",
    composer: emptyComposer,
    approvals: [],
    teamApproved: null,
    runKeys: [],
    backgroundMessages: {},
    usage: null,
    usageStatus: "idle",
    usageError: "",
    signin: null,
    throughputByChat: {},
    activityPanel: "",
    activityRevision: 0,
    teamRevision: 0,
    focusedAgentId: "",
    pinnedChats: [],
    overlay: "",
    workspaceTab: "files",
    workspacePathPrompt: false,
    workspace: emptyWorkspace(),
    sidebarCollapsed: false,
    mobileSidebarOpen: false,
    notice: null,
    preview: null,
  };
}

type Listener = () => void;

// Each paced render shows what arrived since the one before, and its cost
// (rendering, then laying out the new text) grows with that: at a fast
// stream's rate 50 ms bring about a hundred paragraphs, which hold the page
// for tens of milliseconds.
const STREAM_PACE_MS = 25;

class Store {
  private state: State = initialState();
  private listeners = new Set<Listener>();
  private scheduled = false;
  private paced: ReturnType<typeof setTimeout> | undefined;

  get(): State {
    return this.state;
  }

  set(patch: Partial<State> | ((s: State) => Partial<State>)): void {
    const p = typeof patch === "function" ? patch(this.state) : patch;
    this.state = { ...this.state, ...p };
    this.schedule();
  }

  // A change that only grows streamed text: subscribers hear of it within
  // STREAM_PACE_MS rather than at the next frame. A fast stream would
  // otherwise repaint the whole window every frame; text that shows up a
  // few frames later reads the same. Any other change still shows at the
  // next frame, and takes this one with it.
  setStreamed(patch: (s: State) => Partial<State>): void {
    this.state = { ...this.state, ...patch(this.state) };
    if (this.scheduled || this.paced) return;
    this.paced = setTimeout(this.notifyPaced, STREAM_PACE_MS);
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Tells the subscribers now instead of at the next frame, for a change
  // that must be on screen before the next input event (a dialog that takes
  // the keyboard focus).
  flush(): void {
    this.notify();
  }

  private notify = (): void => {
    if (!this.scheduled) return;
    this.scheduled = false;
    if (this.paced) clearTimeout(this.paced);
    this.paced = undefined;
    for (const fn of [...this.listeners]) fn();
  };

  private notifyPaced = (): void => {
    this.paced = undefined;
    if (this.scheduled) return;
    for (const fn of [...this.listeners]) fn();
  };

  private schedule(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    if (typeof requestAnimationFrame === "function" && document.visibilityState !== "hidden") requestAnimationFrame(this.notify);
    else setTimeout(this.notify, 16);
  }
}

export const store = new Store();
