// Live turns: sending, the stream reader and the polled transport, stopping,
// steering, live settings and approvals.
import { call, enc, readReply } from "./api";
import { accountHeaders, currentEpoch, loadChats, projectIdOf, refreshOpenTranscript, reloadProjects, throughputOf } from "./actions";
import { ApiError, isAbort, messageOf, replyErrorMessage } from "./lib/errors";
import { applyToAssistant, approvalFrom, coalesceDeltas, isChildStart, newAssistant, newUser } from "./lib/events";
import { UNREADABLE, parsePollHandle, parsePollReply } from "./lib/poll";
import { changesTeamPanel } from "./lib/teampanel";
import { FrameReader } from "./lib/sse";
import type { Approval, StreamEvent } from "./lib/types";
import { notify } from "./notices";
import { runs, setVisibleRunKey, syncRunKeys, updateAssistant, updateMessages, visibleRun, visibleRunKey, type Run } from "./runs";
import * as storage from "./storage";
import { store, type Effort, type Mode, type WebSearch } from "./store";

let approvalSeq = 0;

function turnRequest(prompt: string): Record<string, unknown> {
  const s = store.get();
  const body: Record<string, unknown> = { workspace: s.activeWorkspace };
  if (s.activeSessionId) body.sessionId = s.activeSessionId;
  body.prompt = prompt;
  if (s.cloudProjectId) body.cloudProjectId = s.cloudProjectId;
  body.model = s.model;
  body.thinking = s.effort;
  body.planMode = s.mode === "plan";
  body.approveForMe = s.mode === "approve";
  body.teamMode = s.mode === "team";
  body.webSearch = s.webSearch === "off" ? "" : s.webSearch;
  return body;
}

export async function send(text: string): Promise<void> {
  const prompt = text.trim();
  if (prompt === "") return;
  const s = store.get();
  if (!s.activeWorkspace) {
    notify("Open a folder first, then send your message.");
    return;
  }
  if (s.composer.running) {
    if (!s.composer.turnId) {
      notify("This turn is finishing. Send your message when it is done.");
      return;
    }
    await steer(text);
    return;
  }
  const now = Date.now();
  const assistantId = `m-assistant-${now}`;
  const user = newUser(`m-user-${now}`, text);
  const assistant = newAssistant(assistantId);
  const run: Run = {
    key: s.activeSessionId || `new:${assistantId}`,
    sessionId: s.activeSessionId,
    workspace: s.activeWorkspace,
    turnId: "",
    assistantId,
    userId: user.id,
    abort: new AbortController(),
    approvals: [],
    outputTokens: 0,
    epoch: currentEpoch(),
    ended: false,
    terminal: false,
    openedAgents: false,
    demo: s.demo,
    unsaved: false,
  };
  runs.set(run.key, run);
  setVisibleRunKey(run.key);
  const throughput = { ...s.throughputByChat };
  if (s.activeSessionId) delete throughput[s.activeSessionId];
  store.set((st) => ({
    messages: [...st.messages, user, assistant],
    composer: { ...st.composer, draft: "", running: true, turnId: "", steering: false, tokensPerSecond: 0 },
    approvals: [],
    throughputByChat: throughput,
    runKeys: [...runs.keys()],
    // The next ask has been asked (or another one instead).
    teamApproved: st.teamApproved && st.teamApproved.sessionId === s.activeSessionId ? null : st.teamApproved,
  }));
  if (s.demo) {
    const demo = await import("./demo");
    await demo.playDemoTurn(run, prompt, (ev) => handleEvent(run, ev));
    finishRun(run, null);
    return;
  }
  let failure: unknown = null;
  try {
    await startTurn(run, turnRequest(text));
  } catch (err) {
    failure = err;
  }
  finishRun(run, failure);
}

async function startTurn(run: Run, body: Record<string, unknown>): Promise<void> {
  const headers: Record<string, string> = { "Content-Type": "application/json", ...accountHeaders("turn") };
  let res: Response;
  try {
    res = await fetch("/api/turns", { method: "POST", headers, body: JSON.stringify(body), signal: run.abort.signal });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError("Brevon AI could not be reached.", 0);
  }
  const type = (res.headers.get("Content-Type") ?? "").toLowerCase();
  if (res.status === 202 && type.includes("json")) {
    const handle = parsePollHandle(await readReply(res).catch(() => null));
    if (handle) {
      await pollTurn(run, handle.handle);
      return;
    }
  }
  if (!res.ok || !type.startsWith("text/event-stream") || !res.body) {
    let text = "";
    try {
      text = await res.text();
    } catch {
      // the reply's status speaks for it
    }
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(text);
    } catch {
      // not JSON
    }
    const msg = res.ok ? UNREADABLE : replyErrorMessage(res.status, res.statusText, parsed, text);
    throw new ApiError(msg, res.status);
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const frames = new FrameReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    for (const ev of coalesceDeltas(frames.push(value))) handleEvent(run, ev);
  }
  for (const ev of frames.end()) handleEvent(run, ev);
}

const POLL_WAIT_MS = 20000;
const POLL_PAUSE_MS = 100;
const DELETE_GIVE_UP_MS = 5000;

async function pollTurn(run: Run, handle: string): Promise<void> {
  let last = 0;
  try {
    for (;;) {
      const res = await fetch(`/api/turn-polls/${handle}?after=${last}&waitMs=${POLL_WAIT_MS}`, {
        headers: accountHeaders("turn"),
        signal: run.abort.signal,
      }).catch((err) => {
        if (isAbort(err)) throw err;
        throw new ApiError("Brevon AI could not be reached.", 0);
      });
      const text = await res.text();
      if (!res.ok) {
        let parsed: unknown = null;
        try {
          parsed = JSON.parse(text);
        } catch {
          // not JSON
        }
        throw new ApiError(replyErrorMessage(res.status, res.statusText, parsed, text), res.status);
      }
      const batch = parsePollReply(text, last);
      if (!batch) throw new ApiError(UNREADABLE, res.status);
      for (const ev of coalesceDeltas(batch.events)) handleEvent(run, ev);
      last = batch.after;
      if (batch.error !== undefined) throw new ApiError(batch.error, 200);
      if (batch.done) return;
      if (batch.events.length === 0) await sleep(POLL_PAUSE_MS, run.abort.signal);
    }
  } finally {
    const giveUp = new AbortController();
    const timer = setTimeout(() => giveUp.abort(), DELETE_GIVE_UP_MS);
    void fetch(`/api/turn-polls/${handle}`, { method: "DELETE", headers: accountHeaders("turn"), signal: giveUp.signal })
      .catch(() => {})
      .finally(() => clearTimeout(timer));
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(t);
      reject(new DOMException("aborted", "AbortError"));
    });
  });
}

let activityTimer: ReturnType<typeof setTimeout> | undefined;
let activityPending = false;
const ACTIVITY_DEBOUNCE_MS = 200;

function signalActivity(): void {
  if (activityTimer) {
    activityPending = true;
    return;
  }
  store.set((s) => ({ activityRevision: s.activityRevision + 1 }));
  activityTimer = setTimeout(() => {
    activityTimer = undefined;
    if (activityPending) {
      activityPending = false;
      signalActivity();
    }
  }, ACTIVITY_DEBOUNCE_MS);
}

// Applies one stream event to its run, unless the account changed since.
export function handleEvent(run: Run, ev: StreamEvent): void {
  if (run.ended || run.epoch !== currentEpoch()) return;
  const d = (typeof ev.data === "object" && ev.data !== null ? ev.data : {}) as Record<string, unknown>;
  switch (ev.event) {
    case "started":
      onStarted(run, d);
      return;
    case "usage":
      onUsage(run, d);
      break;
    case "approval":
      onApproval(run, ev.data);
      return;
    case "steered": {
      const text = typeof d.text === "string" ? d.text : "";
      if (text) updateMessages(run, (list) => [...list, newUser(`m-user-${Date.now()}-${list.length}`, text, true)]);
      return;
    }
    case "activity":
      signalActivity();
      if (changesTeamPanel(ev.data)) store.set((s) => ({ teamRevision: s.teamRevision + 1 }));
      if (isChildStart(ev.data) && !run.openedAgents && run.key === visibleRunKey()) {
        run.openedAgents = true;
        // A side panel the person already has open stays: the team panel
        // lists the team's workers too, and switching it away mid-turn
        // would take the tab they chose.
        if (!store.get().activityPanel) store.set({ activityPanel: "agents" });
      }
      break;
    case "done":
      run.terminal = true;
      if (d.unsaved === true) run.unsaved = true;
      break;
    case "interrupted":
    case "error":
      run.terminal = true;
      break;
  }
  updateAssistant(run, (m) => applyToAssistant(m, ev.event, ev.data), ev.event === "delta" || ev.event === "reasoning");
}

function onStarted(run: Run, d: Record<string, unknown>): void {
  const turnId = typeof d.turnId === "string" ? d.turnId : "";
  const sessionId = typeof d.sessionId === "string" ? d.sessionId : run.sessionId;
  run.turnId = turnId;
  const oldKey = run.key;
  if (sessionId && sessionId !== oldKey) {
    runs.delete(oldKey);
    run.key = sessionId;
    run.sessionId = sessionId;
    runs.set(sessionId, run);
    if (visibleRunKey() === oldKey) setVisibleRunKey(sessionId);
    store.set((s) => {
      const bg = s.backgroundMessages[oldKey];
      if (!bg) return {};
      const next = { ...s.backgroundMessages, [sessionId]: bg };
      delete next[oldKey];
      return { backgroundMessages: next };
    });
  }
  syncRunKeys();
  if (run.key === visibleRunKey()) {
    store.set((s) => ({ activeSessionId: run.sessionId, composer: { ...s.composer, turnId } }));
  }
  const projectId = projectIdOf(run.workspace);
  if (projectId && run.sessionId) {
    store.set((s) => {
      const list = s.chatsByProject[projectId] ?? [];
      if (list.some((c) => c.id === run.sessionId)) return {};
      const placeholder = { id: run.sessionId, updated: new Date().toISOString(), events: 1, preview: "Working…" };
      return { chatsByProject: { ...s.chatsByProject, [projectId]: [placeholder, ...list] } };
    });
  }
}

function onUsage(run: Run, d: Record<string, unknown>): void {
  const out = typeof d.outputTokens === "number" && d.outputTokens > 0 ? d.outputTokens : 0;
  const ms = typeof d.decodeMs === "number" && d.decodeMs > 0 ? d.decodeMs : 0;
  run.outputTokens += out;
  if (ms > 0 && run.sessionId) {
    store.set((s) => {
      const prev = s.throughputByChat[run.sessionId] ?? { tokens: 0, ms: 0 };
      const throughputByChat = { ...s.throughputByChat, [run.sessionId]: { tokens: prev.tokens + out, ms: prev.ms + ms } };
      const composer = run.key === visibleRunKey() ? { ...s.composer, tokensPerSecond: throughputOf(throughputByChat, run.sessionId) } : s.composer;
      return { throughputByChat, composer };
    });
  }
}

function onApproval(run: Run, data: unknown): void {
  const a: Approval = { key: `approval-${++approvalSeq}`, runKey: run.key, ...approvalFrom(data, run.turnId) };
  run.approvals.push(a);
  if (run.key === visibleRunKey()) store.set((s) => ({ approvals: [...s.approvals, a] }));
}

// The stream has ended, one way or another.
function finishRun(run: Run, failure: unknown): void {
  const wasForgotten = run.ended;
  run.ended = true;
  if (!wasForgotten) {
    const cancelled = failure !== null && isAbort(failure);
    updateAssistant(run, (m) => {
      if (m.status !== "running") return m;
      if (cancelled || (failure === null && !run.terminal)) {
        return applyToAssistant(m, "interrupted", null);
      }
      if (failure !== null) return applyToAssistant(m, "error", { error: messageOf(failure, "Brevon AI could not answer.") });
      return m;
    });
    if (run.unsaved) {
      // The server's copy lacks this turn: what was typed stays on screen,
      // marked, instead of vanishing with a reload.
      updateMessages(run, (list) => list.map((m) => (m.id === run.userId ? { ...m, unsaved: true } : m)));
    }
  }
  if (run.epoch !== currentEpoch()) return;
  if (runs.get(run.key) === run) runs.delete(run.key);
  syncRunKeys();
  const wasVisible = run.key === visibleRunKey();
  store.set((s) => {
    const approvals = s.approvals.filter((a) => a.runKey !== run.key);
    const bg = { ...s.backgroundMessages };
    delete bg[run.key];
    return {
      approvals,
      backgroundMessages: bg,
      composer: wasVisible ? { ...s.composer, running: false, turnId: "", steering: false } : s.composer,
    };
  });
  if (wasVisible) setVisibleRunKey("");
  if (run.demo) return;
  const projectId = projectIdOf(run.workspace);
  if (projectId.startsWith("pending:")) void reloadProjects().then(() => {
    const id = projectIdOf(run.workspace);
    if (id) void loadChats(id);
  });
  else if (projectId) void loadChats(projectId);
  if (run.unsaved) return;
  if (run.interrupting) void run.interrupting.then(refreshOpenTranscript);
  else refreshOpenTranscript();
}

export function stop(): void {
  const s = store.get();
  const run = visibleRun();
  if (run) {
    if (run.turnId && !run.demo) run.interrupting = call(`/api/turns/${enc(run.turnId)}/interrupt`, { method: "POST" }).catch(() => {});
    run.abort.abort();
    updateAssistant(run, (m) => (m.status === "running" ? applyToAssistant(m, "interrupted", null) : m));
    run.ended = true;
    runs.delete(run.key);
    syncRunKeys();
    store.set((st) => ({ approvals: st.approvals.filter((a) => a.runKey !== run.key) }));
  }
  if (s.composer.turnId && s.composer.turnId !== run?.turnId && !s.demo) {
    void call(`/api/turns/${enc(s.composer.turnId)}/interrupt`, { method: "POST" }).catch(() => {});
  }
  setVisibleRunKey("");
  store.set((st) => ({ composer: { ...st.composer, running: false, turnId: "", steering: false } }));
}

// Sends a direction to the running turn; true when it was delivered.
export async function steer(text: string): Promise<boolean> {
  const s = store.get();
  const run = visibleRun();
  const turnId = run?.turnId || s.composer.turnId;
  if (!turnId) {
    notify("This turn is finishing. Send your message when it is done.");
    return false;
  }
  store.set((st) => ({ composer: { ...st.composer, steering: true } }));
  try {
    if (run?.demo) {
      const demo = await import("./demo");
      demo.steerDemo(run, text, (ev) => handleEvent(run, ev));
    } else {
      await call(`/api/turns/${enc(turnId)}/steer`, { body: { prompt: text } });
    }
    store.set((st) => ({ composer: { ...st.composer, draft: "", steering: false } }));
    return true;
  } catch (err) {
    store.set((st) => ({ composer: { ...st.composer, steering: false } }));
    notify(messageOf(err, "That direction could not be sent."), "warning");
    return false;
  }
}

function postSettings(body: Record<string, unknown>): void {
  const run = visibleRun();
  if (!run || !run.turnId || run.demo) return;
  void call(`/api/turns/${enc(run.turnId)}/settings`, { body }).catch(() => {});
}

export function setMode(mode: Mode): void {
  storage.write(storage.keys.mode, mode);
  store.set({ mode });
  postSettings({ planMode: mode === "plan", approveForMe: mode === "approve" });
}

export function setModel(model: string): void {
  storage.write(storage.keys.model, model);
  store.set({ model });
  postSettings({ model });
}

export function setEffort(effort: Effort): void {
  store.set({ effort });
  postSettings({ thinking: effort });
}

export function setWebSearch(webSearch: WebSearch): void {
  store.set({ webSearch });
  postSettings({ webSearch });
}

function dropApproval(a: Approval): void {
  for (const run of runs.values()) run.approvals = run.approvals.filter((x) => x.key !== a.key);
  store.set((s) => ({ approvals: s.approvals.filter((x) => x.key !== a.key) }));
}

export async function answerApproval(a: Approval, approved: boolean, always: boolean): Promise<void> {
  const run = runs.get(a.runKey);
  if (run?.demo) {
    dropApproval(a);
    const demo = await import("./demo");
    demo.answerDemo(run, approved);
    return;
  }
  try {
    await call(`/api/turns/${enc(a.turnId)}/approve`, { body: { approved, always: always && !a.oneTimeOnly } });
    dropApproval(a);
  } catch (err) {
    if (err instanceof ApiError && err.status === 409) {
      dropApproval(a);
      notify("That turn is no longer waiting for approval.", "warning");
      return;
    }
    notify("Your answer did not reach Brevon AI. Try again.", "warning");
  }
}
