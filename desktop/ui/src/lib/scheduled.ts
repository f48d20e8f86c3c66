// Conversations that local schedules wrote: their names and marks in the
// sidebar, and which project lists still miss them.
import type { LocalRun, LocalTask } from "./workspace";

// A scheduled run's conversation id begins with this.
export const SCHEDULED_PREFIX = "scheduled-";

export function isScheduled(sessionId: string): boolean {
  return sessionId.startsWith(SCHEDULED_PREFIX);
}

// The name of the schedule behind each run's conversation.
export function scheduledNames(tasks: LocalTask[], runs: LocalRun[]): Record<string, string> {
  const byId = new Map(tasks.map((t) => [t.id, t]));
  const out: Record<string, string> = {};
  for (const r of runs) {
    const t = byId.get(r.taskId);
    if (t && t.name && isScheduled(r.sessionId)) out[r.sessionId] = t.name;
  }
  return out;
}

// The folders whose conversation list lacks a run's conversation: `listed`
// gives the conversation ids a folder's list holds, or undefined when the
// folder is not a listed project (or its list was never loaded).
export function foldersMissingRuns(tasks: LocalTask[], runs: LocalRun[], listed: (workspace: string) => string[] | undefined): string[] {
  const byId = new Map(tasks.map((t) => [t.id, t]));
  const out = new Set<string>();
  for (const r of runs) {
    const t = byId.get(r.taskId);
    if (!t || !r.sessionId) continue;
    const ids = listed(t.workspace);
    if (!ids || !ids.includes(r.sessionId)) out.add(t.workspace);
  }
  return [...out];
}
