// The live runs of this window and which one is on screen. Kept apart from
// the turn transport so that the workspace actions and the demo can reach
// the runs without importing the code that drives them.
import { call, enc } from "./api";
import type { Approval, ClientMessage } from "./lib/types";
import { store } from "./store";

export interface Run {
  key: string;
  sessionId: string;
  workspace: string;
  turnId: string;
  assistantId: string;
  userId: string;
  abort: AbortController;
  approvals: Approval[];
  outputTokens: number;
  epoch: number;
  ended: boolean;
  terminal: boolean;
  openedAgents: boolean;
  demo: boolean;
  // The server could not save the turn: the transcript it holds lacks it.
  unsaved: boolean;
  // The interrupt request of a stop: the server's transcript shows the stop
  // once it has answered.
  interrupting?: Promise<unknown>;
}

export const runs = new Map<string, Run>();
let visibleKey = "";

// The key of the run whose transcript is on screen; "" when none is.
export function visibleRunKey(): string {
  return visibleKey;
}

export function setVisibleRunKey(key: string): void {
  visibleKey = key;
}

export function visibleRun(): Run | undefined {
  return visibleKey ? runs.get(visibleKey) : undefined;
}

export function syncRunKeys(): void {
  store.set({ runKeys: [...runs.keys()] });
}

// The run's messages: the visible transcript, or its parked copy. A
// streamed change (text that grows) may reach the screen a little later.
export function updateMessages(run: Run, fn: (list: ClientMessage[]) => ClientMessage[], streamed = false): void {
  const set = streamed ? store.setStreamed.bind(store) : store.set.bind(store);
  if (run.key === visibleKey) {
    set((s) => ({ messages: fn(s.messages) }));
  } else {
    set((s) => {
      const list = s.backgroundMessages[run.key];
      if (!list) return {};
      return { backgroundMessages: { ...s.backgroundMessages, [run.key]: fn(list) } };
    });
  }
}

export function updateAssistant(run: Run, fn: (m: ClientMessage) => ClientMessage, streamed = false): void {
  updateMessages(run, (list) => {
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i].id === run.assistantId) {
        const next = fn(list[i]);
        if (next === list[i]) return list;
        const copy = list.slice();
        copy[i] = next;
        return copy;
      }
    }
    return list;
  }, streamed);
}

// Opening another conversation parks the visible run's transcript.
export function parkVisibleRun(): void {
  const run = visibleRun();
  if (!run) {
    visibleKey = "";
    return;
  }
  const messages = store.get().messages;
  store.set((s) => ({ backgroundMessages: { ...s.backgroundMessages, [run.key]: messages }, approvals: [] }));
  visibleKey = "";
}

// Shows a live run's transcript at once; false when the conversation has none.
export function adoptRun(sessionId: string, workspace: string): boolean {
  const run = runs.get(sessionId);
  if (!run || run.workspace !== workspace) return false;
  const s = store.get();
  const parked = s.backgroundMessages[run.key];
  if (!parked) return false;
  const bg = { ...s.backgroundMessages };
  delete bg[run.key];
  visibleKey = run.key;
  store.set((st) => ({
    messages: parked,
    backgroundMessages: bg,
    approvals: run.approvals.slice(),
    composer: { ...st.composer, running: true, turnId: run.turnId },
  }));
  return true;
}

export function cancelAllRuns(): void {
  for (const run of runs.values()) {
    run.ended = true;
    run.abort.abort();
    if (run.turnId && !run.demo) void call(`/api/turns/${enc(run.turnId)}/interrupt`, { method: "POST" }).catch(() => {});
  }
  runs.clear();
  visibleKey = "";
  store.set({ runKeys: [] });
}
