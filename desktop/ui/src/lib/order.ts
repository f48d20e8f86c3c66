// Ordering of the sidebar's conversations and of the lists it preloads.
import { pinKey, splitPin } from "./pins";
import type { Project, SessionView } from "./types";

export interface ChatEntry {
  workspace: string;
  projectId: string;
  session: SessionView;
  pinned: boolean;
}

// Pinned conversations first, in pin order; then every other loaded
// conversation across projects, newest "updated" first, ties by workspace
// and then id.
export function orderChats(
  projects: readonly Project[],
  chatsByProject: Readonly<Record<string, readonly SessionView[] | undefined>>,
  pins: readonly string[],
): ChatEntry[] {
  const byKey = new Map<string, ChatEntry>();
  for (const p of projects) {
    for (const s of chatsByProject[p.id] ?? []) {
      byKey.set(pinKey(p.workspace, s.id), { workspace: p.workspace, projectId: p.id, session: s, pinned: false });
    }
  }
  const out: ChatEntry[] = [];
  const pinnedSet = new Set<string>();
  for (const key of pins) {
    const known = byKey.get(key);
    if (known) {
      out.push({ ...known, pinned: true });
    } else {
      const p = splitPin(key);
      if (!p) continue;
      const project = projects.find((x) => x.workspace === p.workspace);
      out.push({
        workspace: p.workspace,
        projectId: project?.id ?? "",
        session: { id: p.id, updated: "", events: 0, preview: "" },
        pinned: true,
      });
    }
    pinnedSet.add(key);
  }
  const rest = [...byKey.entries()].filter(([k]) => !pinnedSet.has(k)).map(([, v]) => v);
  rest.sort(compareChats);
  return out.concat(rest);
}

function compareChats(a: ChatEntry, b: ChatEntry): number {
  const ta = Date.parse(a.session.updated) || 0;
  const tb = Date.parse(b.session.updated) || 0;
  if (ta !== tb) return tb - ta;
  if (a.workspace !== b.workspace) return a.workspace < b.workspace ? -1 : 1;
  if (a.session.id !== b.session.id) return a.session.id < b.session.id ? -1 : 1;
  return 0;
}

export const MAX_PRELOAD = 12;
export const PRELOAD_CONCURRENCY = 3;

// The projects whose conversation lists the sidebar preloads: those with
// pinned conversations first, then the rest in list order, at most 12.
export function preloadOrder(projects: readonly Project[], pins: readonly string[]): Project[] {
  const pinnedWorkspaces = new Set(pins.map((k) => splitPin(k)?.workspace).filter((w): w is string => !!w));
  const first = projects.filter((p) => pinnedWorkspaces.has(p.workspace));
  const rest = projects.filter((p) => !pinnedWorkspaces.has(p.workspace));
  return first.concat(rest).slice(0, MAX_PRELOAD);
}

// Runs `task` over `items` with at most `limit` running at once.
export async function eachLimited<T>(items: readonly T[], limit: number, task: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const item = items[next++];
      await task(item);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
}
