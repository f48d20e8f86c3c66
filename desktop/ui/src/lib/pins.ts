// Pinned conversations: at most 100, stored per account as a JSON list whose
// entries are the JSON text of [workspace, conversation id].
import type { Account } from "./types";

export const MAX_PINS = 100;

export function pinStorageKey(account: Account | null | undefined): string {
  const id = account && account.id !== undefined && account.id !== null && account.id !== "" ? String(account.id) : "local";
  const sub =
    account && account.accountId !== undefined && account.accountId !== null && account.accountId !== ""
      ? String(account.accountId)
      : "personal";
  return `brevon-pinned-chats:${id}:${sub}`;
}

export function pinKey(workspace: string, id: string): string {
  return JSON.stringify([workspace, id]);
}

export function splitPin(key: string): { workspace: string; id: string } | null {
  try {
    const v: unknown = JSON.parse(key);
    if (Array.isArray(v) && v.length === 2 && typeof v[0] === "string" && typeof v[1] === "string") {
      return { workspace: v[0], id: v[1] };
    }
  } catch {
    // not a pin
  }
  return null;
}

// Toggles one pin; a new pin goes last and only the last 100 stay.
export function togglePin(pins: readonly string[], key: string): string[] {
  if (pins.includes(key)) return pins.filter((p) => p !== key);
  const next = [...pins, key];
  return next.length > MAX_PINS ? next.slice(next.length - MAX_PINS) : next;
}

// Reads a stored list, keeping only well-formed, distinct entries.
export function parsePins(stored: string | null): string[] {
  if (!stored) return [];
  let v: unknown;
  try {
    v = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const e of v) {
    if (typeof e !== "string" || seen.has(e) || !splitPin(e)) continue;
    seen.add(e);
    out.push(e);
  }
  return out.slice(-MAX_PINS);
}
