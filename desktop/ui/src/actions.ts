// Everything the interface does with the local API: start-up, projects and
// conversations, transcripts, pins, the file preview and links. Turns live
// in turns.ts.
import { call, enc, q } from "./api";
import { turnAccount, workspaceAccount, identity } from "./lib/account";
import { isAbort, messageOf, thenSentence } from "./lib/errors";
import { BUILTIN_MODELS, chooseModel, chooseSignedOut, parseModels, signedOutModels } from "./lib/models";
import { PRELOAD_CONCURRENCY, eachLimited, preloadOrder } from "./lib/order";
import { parsePins, pinKey, pinStorageKey, togglePin } from "./lib/pins";
import { needsSetup } from "./lib/setupform";
import { cleanTypedPath } from "./lib/text";
import { damageNotice, mapTranscript } from "./lib/transcript";
import { emptyWorkspace } from "./lib/workspace";
import type { AuthStatus, Project, SessionView, SetupStatus } from "./lib/types";
import { parseDaily, parseWindows, USAGE_DAYS, type Usage } from "./lib/usage";
import { notify } from "./notices";
import * as storage from "./storage";
import { emptyComposer, store, type Mode } from "./store";
import { runs, cancelAllRuns, parkVisibleRun, adoptRun, visibleRun } from "./runs";

// The authorization epoch: replies that began under an older one are dropped.
let epoch = 0;
let knownIdentity: string | null = null;
let transcriptToken = 0;
let previewToken = 0;
const chatLoads = new Map<string, Promise<void>>();

export function currentEpoch(): number {
  return epoch;
}

// The two account headers the server checks (see the server's checks): the
// workspace header guards every account-scoped route, the turn header the
// turn routes; each is sent under its own rule.
const accountHeaderNames = { workspace: "X-Halvex-Account", turn: "X-BrevonAI-Account" } as const;

export function accountHeaders(kind: keyof typeof accountHeaderNames): Record<string, string> {
  const auth = store.get().auth;
  const v = kind === "workspace" ? workspaceAccount(auth) : turnAccount(auth);
  if (v === null) return {};
  return { [accountHeaderNames[kind]]: v };
}

export function readMode(): Mode {
  const m = storage.read(storage.keys.mode);
  return m === "plan" || m === "approve" || m === "team" ? m : "manual";
}

export function startupDefaults(): void {
  store.set({
    mode: readMode(),
    model: storage.read(storage.keys.model) || "worker",
    sidebarCollapsed: storage.read(storage.keys.sidebar) === "collapsed",
  });
}

function settle<T>(p: Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
  return p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}

// Start-up; also run after sign-in, sign-out and an account switch.
let setupOffered = false;

export async function startup(): Promise<void> {
  if (store.get().demo) {
    const demo = await import("./demo");
    demo.loadDemo();
    return;
  }
  const started = epoch;
  const [auth, setup, projects] = await Promise.all([
    settle(call<AuthStatus>("/api/auth/status")),
    settle(call<SetupStatus>("/api/setup")),
    settle(call<{ projects?: Project[] }>("/api/projects")),
  ]);
  if (started !== epoch) return;
  const authValue: AuthStatus | null = auth.ok ? auth.value : store.get().auth;
  const who = identity(authValue);
  if (knownIdentity !== null && who !== knownIdentity) newEpoch();
  knownIdentity = who;
  const e = epoch;
  store.set({ auth: authValue });
  if (setup.ok) store.set({ setup: setup.value });
  if (projects.ok) {
    store.set({ projects: mergePending(Array.isArray(projects.value?.projects) ? projects.value.projects : []) });
  } else if (store.get().ready) {
    notify(messageOf(projects.error, "Brevon AI could not load your projects."), "warning");
  }
  const signedIn = !!authValue?.signedIn;
  // Signed out too: the projects of this computer are listed either way,
  // and a restart should come back to where the person was. Signing out
  // forgets the account's last project, so it is never reopened for the
  // next person.
  if (!store.get().activeWorkspace) {
    const last = storage.read(storage.keys.lastWorkspace);
    const p = last ? store.get().projects.find((x) => x.workspace === last) : undefined;
    if (p) openProject(p.id);
  }
  store.set({ pinnedChats: parsePins(storage.read(pinStorageKey(authValue?.signedIn ? authValue.account : null))) });
  if (signedIn) {
    void loadModels();
    void loadUsage();
  } else {
    // Without a configured model the choice stays what it was ("worker" or
    // the user's last pick); a configured one comes first and is chosen.
    const configured = (store.get().setup?.defaultModel ?? "").trim();
    const models = signedOutModels(configured);
    store.set((s) => ({
      models,
      modelsStatus: "ready",
      model: configured ? chooseSignedOut(models, storage.read(storage.keys.model) ?? "") : chooseModel(models, s.model),
    }));
  }
  store.set({ ready: true });
  // Once per page: "Later" leaves it to Settings for the rest of the session.
  if (!setupOffered && needsSetup(store.get().setup) && !store.get().overlay) {
    setupOffered = true;
    store.set({ overlay: "setup" });
  }
  const s = store.get();
  if (s.activeProjectId && e === epoch) void loadChats(s.activeProjectId);
  void preloadChats();
}

// A new sign-in identity: everything of the previous one goes.
function newEpoch(): void {
  epoch++;
  cancelAllRuns();
  transcriptToken++;
  previewToken++;
  chatLoads.clear();
  store.set({
    chatsByProject: {},
    scheduledNames: {},
    chatsLoading: {},
    chatsError: {},
    expanded: {},
    activeSessionId: "",
    messages: [],
    transcriptLoading: false,
    transcriptError: "",
    transcriptNotice: "",
    approvals: [],
    runKeys: [],
    backgroundMessages: {},
    activityPanel: "",
    teamApproved: null,
    focusedAgentId: "",
    pinnedChats: [],
    usage: null,
    usageStatus: "idle",
    usageError: "",
    models: [],
    modelsStatus: "loading",
    // A sign-in that brought the new identity keeps its dialog to confirm it.
    overlay: store.get().overlay === "signin" ? "signin" : "",
    preview: null,
    workspace: emptyWorkspace(),
    cloudProjectId: "",
    composer: { ...emptyComposer },
    throughputByChat: {},
  });
}

export async function loadModels(): Promise<void> {
  const e = epoch;
  store.set({ modelsStatus: "loading" });
  try {
    const reply = await call("/api/models");
    if (e !== epoch) return;
    const models = parseModels(reply);
    store.set((s) => ({ models, modelsStatus: "ready", model: chooseModel(models, s.model) }));
  } catch (err) {
    if (e !== epoch) return;
    const models = store.get().models.length ? store.get().models : BUILTIN_MODELS.map((m) => ({ ...m }));
    store.set((s) => ({ models, modelsStatus: "error", model: chooseModel(models, s.model) }));
    notify(messageOf(err, "Brevon AI could not load the models."), "warning");
  }
}

// Both usage calls at once; a part that fails keeps the figures it had.
export async function loadUsage(): Promise<void> {
  const e = epoch;
  store.set({ usageStatus: "loading" });
  const [windows, daily] = await Promise.all([
    settle(call("/api/account/usage")),
    settle(call(`/api/account/usage/daily?${q({ days: USAGE_DAYS })}`)),
  ]);
  if (e !== epoch) return;
  const prev = store.get().usage;
  const d = daily.ok ? parseDaily(daily.value) : null;
  const usage: Usage = {
    windows: windows.ok ? parseWindows(windows.value) : (prev?.windows ?? null),
    days: d ? d.days : (prev?.days ?? null),
    totals: d ? d.totals : (prev?.totals ?? null),
  };
  const failed = !windows.ok ? windows.error : !daily.ok ? daily.error : null;
  store.set({
    usage,
    usageStatus: windows.ok || daily.ok ? "ready" : "error",
    usageError: failed === null ? "" : messageOf(failed, "Brevon AI could not load your usage."),
  });
}

function mergePending(listed: Project[]): Project[] {
  const pending = store.get().projects.filter((p) => p.pending && !listed.some((l) => l.workspace === p.workspace));
  return [...listed, ...pending];
}

export async function reloadProjects(): Promise<void> {
  if (store.get().demo) return;
  const e = epoch;
  try {
    const reply = await call<{ projects?: Project[] }>("/api/projects");
    if (e !== epoch) return;
    const listed = Array.isArray(reply?.projects) ? reply.projects : [];
    const s = store.get();
    const projects = mergePending(listed);
    // A pending entry the server now lists takes the server's id.
    const active = s.projects.find((p) => p.id === s.activeProjectId);
    if (active?.pending) {
      const real = listed.find((p) => p.workspace === active.workspace);
      if (real) {
        store.set({
          projects: projects.filter((p) => p.id !== active.id),
          activeProjectId: real.id,
          chatsByProject: { ...s.chatsByProject, [real.id]: s.chatsByProject[active.id] ?? [] },
        });
        return;
      }
    }
    store.set({ projects });
  } catch (err) {
    if (e === epoch) notify(messageOf(err, "Brevon AI could not load your projects."), "warning");
  }
}

// One load at a time per project; a second request waits for the first.
export function loadChats(projectId: string): Promise<void> {
  const running = chatLoads.get(projectId);
  if (running) return running;
  const p = doLoadChats(projectId).finally(() => chatLoads.delete(projectId));
  chatLoads.set(projectId, p);
  return p;
}

async function doLoadChats(projectId: string): Promise<void> {
  const project = store.get().projects.find((p) => p.id === projectId);
  if (!project || store.get().demo) return;
  const e = epoch;
  store.set((s) => ({ chatsLoading: { ...s.chatsLoading, [projectId]: true } }));
  try {
    const reply = await call<{ sessions?: SessionView[] }>(`/api/sessions?${q({ workspace: project.workspace })}`);
    if (e !== epoch) return;
    const sessions = Array.isArray(reply?.sessions) ? reply.sessions : [];
    store.set((s) => {
      const mine = s.chatsByProject[projectId] ?? [];
      // Placeholders of conversations a live turn just started stay until listed.
      const keep = mine.filter((c) => c.events === 1 && c.preview === "Working…" && !sessions.some((x) => x.id === c.id) && runs.has(c.id));
      return {
        chatsByProject: { ...s.chatsByProject, [projectId]: [...keep, ...sessions] },
        chatsError: { ...s.chatsError, [projectId]: "" },
      };
    });
    if (project.pending) void reloadProjects();
  } catch (err) {
    if (e !== epoch) return;
    store.set((s) => ({ chatsError: { ...s.chatsError, [projectId]: messageOf(err, "Brevon AI could not load these conversations.") } }));
  } finally {
    if (e === epoch) store.set((s) => ({ chatsLoading: { ...s.chatsLoading, [projectId]: false } }));
  }
}

async function preloadChats(): Promise<void> {
  const s = store.get();
  const list = preloadOrder(s.projects.filter((p) => !p.pending && !s.chatsByProject[p.id]), s.pinnedChats);
  await eachLimited(list, PRELOAD_CONCURRENCY, (p) => loadChats(p.id));
}

export function toggleProject(projectId: string): void {
  const open = !store.get().expanded[projectId];
  store.set((s) => ({ expanded: { ...s.expanded, [projectId]: open } }));
  if (open) void loadChats(projectId);
}

export function openProject(projectId: string): void {
  const project = store.get().projects.find((p) => p.id === projectId);
  if (!project) return;
  parkVisibleRun();
  transcriptToken++;
  if (store.get().activeWorkspace !== project.workspace) previewToken++;
  storage.write(storage.keys.lastWorkspace, project.workspace);
  store.set((s) => ({
    activeProjectId: project.id,
    activeWorkspace: project.workspace,
    activeSessionId: "",
    messages: [],
    transcriptLoading: false,
    transcriptError: "",
    transcriptNotice: "",
    approvals: [],
    composer: { ...s.composer, running: false, turnId: "", steering: false, tokensPerSecond: 0 },
    expanded: { ...s.expanded, [project.id]: true },
    mobileSidebarOpen: false,
  }));
  void loadChats(project.id);
}

export function newConversation(): void {
  const s = store.get();
  if (!s.activeWorkspace) {
    notify("Open a folder first, then start a conversation.");
    return;
  }
  parkVisibleRun();
  transcriptToken++;
  store.set((st) => ({
    activeSessionId: "",
    messages: [],
    transcriptLoading: false,
    transcriptError: "",
    transcriptNotice: "",
    approvals: [],
    composer: { ...st.composer, running: false, turnId: "", steering: false, focus: st.composer.focus + 1, tokensPerSecond: 0 },
  }));
}

export function openConversation(workspace: string, sessionId: string): void {
  const s = store.get();
  const project = s.projects.find((p) => p.workspace === workspace);
  if (!project) return;
  if (s.activeWorkspace !== workspace) previewToken++;
  parkVisibleRun();
  const token = ++transcriptToken;
  storage.write(storage.keys.lastWorkspace, workspace);
  store.set((st) => ({
    activeProjectId: project.id,
    activeWorkspace: workspace,
    activeSessionId: sessionId,
    approvals: [],
    transcriptError: "",
    transcriptNotice: "",
    mobileSidebarOpen: false,
    composer: { ...st.composer, running: false, turnId: "", steering: false, tokensPerSecond: throughputOf(st.throughputByChat, sessionId) },
  }));
  if (adoptRun(sessionId, workspace)) {
    store.set({ transcriptLoading: false });
    return;
  }
  if (s.demo) {
    void import("./demo").then((demo) => {
      if (token === transcriptToken) store.set({ messages: demo.demoTranscript(sessionId), transcriptLoading: false });
    });
    return;
  }
  store.set({ messages: [], transcriptLoading: true });
  void fetchTranscript(workspace, sessionId, token);
}

export function throughputOf(t: Record<string, { tokens: number; ms: number }>, id: string): number {
  const x = t[id];
  return x && x.ms > 0 ? x.tokens / (x.ms / 1000) : 0;
}

async function fetchTranscript(workspace: string, sessionId: string, token: number): Promise<void> {
  const e = epoch;
  try {
    const reply = await call(`/api/sessions/${enc(sessionId)}?${q({ workspace })}`);
    if (e !== epoch || token !== transcriptToken) return;
    const st = store.get();
    if (st.activeSessionId !== sessionId || st.activeWorkspace !== workspace) return;
    store.set({ messages: mapTranscript(reply), transcriptLoading: false, transcriptError: "", transcriptNotice: damageNotice(reply) });
  } catch (err) {
    if (e !== epoch || token !== transcriptToken) return;
    store.set({ transcriptLoading: false, transcriptError: messageOf(err, "Brevon AI could not load this conversation.") });
  }
}

// After a turn: the server's transcript replaces the streamed one, unless
// another live turn is showing in that conversation.
export function refreshOpenTranscript(): void {
  const s = store.get();
  if (!s.activeSessionId || s.demo) return;
  const live = visibleRun();
  if (live && live.sessionId === s.activeSessionId) return;
  const token = ++transcriptToken;
  void fetchTranscript(s.activeWorkspace, s.activeSessionId, token);
}

export function projectIdOf(workspace: string): string {
  return store.get().projects.find((p) => p.workspace === workspace)?.id ?? "";
}

export async function chooseFolder(): Promise<void> {
  if (store.get().demo) {
    notify("Opening folders is disabled in the demo workspace.");
    return;
  }
  try {
    const reply = await call<{ path?: string }>("/api/folder", { method: "POST" });
    const path = typeof reply?.path === "string" ? reply.path : "";
    if (path === "") return;
    const refused = await openTypedPath(path);
    if (refused) notify(refused, "warning");
  } catch (err) {
    notify(thenSentence(messageOf(err, "Brevon AI could not open the folder chooser."), "Enter the path instead."), "warning");
    store.set({ workspacePathPrompt: true });
  }
}

// Opens the folder as a project; gives why it cannot, or "" when it did.
export async function openTypedPath(input: string): Promise<string> {
  const path = cleanTypedPath(input);
  if (path === "") return "";
  if (!store.get().demo) {
    try {
      await call(`/api/folder?path=${encodeURIComponent(path)}`);
    } catch (err) {
      return messageOf(err, `Brevon AI could not check the folder ${path}.`);
    }
  }
  store.set({ workspacePathPrompt: false });
  await reloadProjects();
  const found = store.get().projects.find((p) => p.workspace === path);
  if (found) {
    openProject(found.id);
    return "";
  }
  const name = path.split("/").filter(Boolean).pop() ?? path;
  const pending: Project = { id: `pending:${path}`, workspace: path, name, pending: true };
  store.set((s) => ({ projects: [...s.projects.filter((p) => p.workspace !== path), pending] }));
  openProject(pending.id);
  return "";
}

export function togglePinned(workspace: string, sessionId: string): void {
  const s = store.get();
  const pins = togglePin(s.pinnedChats, pinKey(workspace, sessionId));
  store.set({ pinnedChats: pins });
  if (!s.demo) storage.write(pinStorageKey(s.auth?.signedIn ? s.auth.account : null), JSON.stringify(pins));
}

export const PREVIEW_FAILED = "This file cannot be previewed. Brevon AI shows text files inside this workspace, up to 256 KB.";

export async function openPreview(path: string): Promise<void> {
  const s = store.get();
  if (!path || !s.activeWorkspace) return;
  const token = ++previewToken;
  store.set({ overlay: "preview", preview: { path, content: "", failed: false, loading: true } });
  if (s.demo) {
    const demo = await import("./demo");
    const content = demo.demoFile(path);
    if (token !== previewToken) return;
    store.set({ preview: { path, content: content ?? "", failed: content === null, loading: false } });
    return;
  }
  try {
    const reply = await call<{ path?: unknown; content?: unknown }>(`/api/workspace-file?${q({ workspace: s.activeWorkspace, path })}`, {
      headers: accountHeaders("workspace"),
    });
    if (token !== previewToken) return;
    if (typeof reply?.content !== "string") throw new Error("unreadable");
    store.set({ preview: { path: typeof reply.path === "string" ? reply.path : path, content: reply.content, failed: false, loading: false } });
  } catch (err) {
    if (token !== previewToken || isAbort(err)) return;
    store.set({ preview: { path, content: "", failed: true, loading: false } });
  }
}

export function closeOverlay(): void {
  previewToken++;
  store.set({ overlay: "", preview: null });
}

export async function openLink(url: string): Promise<void> {
  if (store.get().demo) {
    notify("Links stay closed in the demo workspace.");
    return;
  }
  try {
    await call("/api/open", { body: { url } });
  } catch (err) {
    notify(messageOf(err, "Brevon AI could not open that link."), "warning");
  }
}

export function setSidebarCollapsed(collapsed: boolean): void {
  storage.write(storage.keys.sidebar, collapsed ? "collapsed" : "open");
  store.set({ sidebarCollapsed: collapsed });
}
