// Calls of the agent and team panels, as outcomes a panel can show: a reply
// that arrived for another account is dropped with a notice.
import { activityCall as call, isAccountChanged } from "./activity";
import { ApiError, messageOf } from "./lib/errors";
import { notify } from "./notices";
import { store } from "./store";

const TEAM_APPROVE = "/api/team/approve";

// An approved gate changes what the conversation asks for next: the
// transcript and the composer say it (lib/teamflow.ts).
function noteApproval(body: unknown): void {
  const b = (body ?? {}) as { sessionId?: unknown; gate?: unknown };
  if (typeof b.sessionId === "string" && typeof b.gate === "string") store.set({ teamApproved: { sessionId: b.sessionId, gate: b.gate } });
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; status: number; message: string; body?: unknown } | { ok: false; dropped: true };

export function isDropped<T>(o: Outcome<T>): o is { ok: false; dropped: true } {
  return !o.ok && "dropped" in o;
}

// `keepText`: a 409 whose own text is the answer (an agent that cannot
// continue) shows that text instead of the general one.
export async function activityCall<T>(path: string, opts: { body?: unknown; keepText?: boolean } = {}): Promise<Outcome<T>> {
  try {
    const value = await call<T>(path, { body: opts.body });
    if (path === TEAM_APPROVE) noteApproval(opts.body);
    return { ok: true, value };
  } catch (err) {
    if (isAccountChanged(err)) {
      notify(messageOf(err, ""), "warning");
      return { ok: false, dropped: true };
    }
    const status = err instanceof ApiError ? err.status : 0;
    const body = err instanceof ApiError ? err.body : undefined;
    let message = messageOf(err, "Brevon AI could not load this activity.");
    if (status === 409 && opts.keepText) message = replyText(body) || message;
    return { ok: false, status, message, body };
  }
}

function replyText(body: unknown): string {
  const e = (body as { error?: unknown } | null)?.error;
  return typeof e === "string" ? e : "";
}
