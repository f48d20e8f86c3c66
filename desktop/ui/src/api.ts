// JSON calls to the local API on the same origin.
import { ApiError, NETWORK_ERROR, replyErrorMessage } from "./lib/errors";

export interface CallOptions {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export async function call<T = unknown>(path: string, opts: CallOptions = {}): Promise<T> {
  const headers: Record<string, string> = { ...(opts.headers ?? {}) };
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(path, { method: opts.method ?? (body !== undefined ? "POST" : "GET"), headers, body, signal: opts.signal });
  } catch (err) {
    if (opts.signal?.aborted) throw err;
    throw new ApiError(NETWORK_ERROR, 0);
  }
  return readReply<T>(res);
}

export async function readReply<T>(res: Response): Promise<T> {
  if (res.status === 204) return undefined as T;
  const isJSON = (res.headers.get("Content-Type") ?? "").toLowerCase().includes("json");
  let text = "";
  try {
    text = await res.text();
  } catch {
    if (!res.ok) throw new ApiError(replyErrorMessage(res.status, res.statusText, null, ""), res.status);
    throw new ApiError(NETWORK_ERROR, 0);
  }
  let parsed: unknown = text;
  if (isJSON) {
    try {
      parsed = text === "" ? null : JSON.parse(text);
    } catch {
      parsed = null;
    }
  }
  if (!res.ok) throw new ApiError(replyErrorMessage(res.status, res.statusText, isJSON ? parsed : null, text), res.status, parsed);
  return parsed as T;
}

export function q(params: Record<string, string | number | boolean>): string {
  const s = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) s.set(k, String(v));
  return s.toString();
}

export const enc = encodeURIComponent;
