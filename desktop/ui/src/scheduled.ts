// Runs of local schedules, watched while the window is open: the scheduler
// starts them unattended, so nothing else tells the sidebar that a
// conversation appeared or what to call it.
import { accountHeaders, currentEpoch, loadChats, reloadProjects } from "./actions";
import { call } from "./api";
import { foldersMissingRuns, scheduledNames } from "./lib/scheduled";
import { parseLocalTasks } from "./lib/workspace";
import { store } from "./store";

// How often the window looks for runs the scheduler started meanwhile; the
// scheduler itself wakes every 15 seconds.
export const SCHEDULE_WATCH_MS = 30_000;

let timer: ReturnType<typeof setInterval> | undefined;
// The status each run had when its folder's list was last loaded for it: a
// run whose conversation never came to be is not asked about again until
// its status changes.
const loadedFor = new Map<string, string>();

export function watchScheduledRuns(): void {
  void checkScheduledRuns();
  if (timer === undefined) timer = setInterval(() => void checkScheduledRuns(), SCHEDULE_WATCH_MS);
}

export async function checkScheduledRuns(): Promise<void> {
  const s = store.get();
  if (s.demo) return;
  const headers = accountHeaders("workspace");
  // Signed in without a known account key the server would answer for nobody.
  if (s.auth?.signedIn && Object.keys(headers).length === 0) return;
  const e = currentEpoch();
  let reply: unknown;
  try {
    reply = await call("/api/local-tasks", { headers });
  } catch {
    return;
  }
  if (e !== currentEpoch()) return;
  const { tasks, runs } = parseLocalTasks(reply);
  store.set({ scheduledNames: scheduledNames(tasks, runs) });
  const fresh = runs.filter((r) => r.sessionId && loadedFor.get(r.sessionId) !== r.status);
  const listed = (workspace: string) => {
    const now = store.get();
    const p = now.projects.find((x) => x.workspace === workspace);
    return p ? (now.chatsByProject[p.id] ?? []).map((c) => c.id) : undefined;
  };
  const missing = foldersMissingRuns(tasks, fresh, listed);
  if (missing.length === 0) return;
  for (const r of fresh) loadedFor.set(r.sessionId, r.status);
  // The run registered its folder as a project the window may not list yet.
  if (missing.some((w) => !store.get().projects.some((p) => p.workspace === w))) await reloadProjects();
  if (e !== currentEpoch()) return;
  for (const w of missing) {
    const p = store.get().projects.find((x) => x.workspace === w);
    if (p) void loadChats(p.id);
  }
}
