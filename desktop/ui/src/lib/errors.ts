// How failed calls become sentences.

export const NETWORK_ERROR = "Brevon AI could not be reached.";

export class ApiError extends Error {
  constructor(message: string, readonly status: number, readonly body?: unknown) {
    super(message);
    this.name = "ApiError";
  }
}

// The message of a reply that is not 2xx: "error" when it is a text; its
// "message" or "code" when "error" is an object; the reply's "message"; the
// trimmed reply text; the status text; else "Request failed (<status>)".
export function replyErrorMessage(status: number, statusText: string, body: unknown, text: string): string {
  if (typeof body === "object" && body !== null && !Array.isArray(body)) {
    const b = body as Record<string, unknown>;
    if (typeof b.error === "string" && b.error !== "") return b.error;
    if (typeof b.error === "object" && b.error !== null) {
      const e = b.error as Record<string, unknown>;
      if (typeof e.message === "string" && e.message !== "") return e.message;
      if (typeof e.code === "string" && e.code !== "") return e.code;
    }
    if (typeof b.message === "string" && b.message !== "") return b.message;
  }
  const trimmed = text.trim();
  if (trimmed !== "") return trimmed;
  if (statusText !== "") return statusText;
  return `Request failed (${status})`;
}

const cloudSentences: Record<number, string> = {
  0: "Brevon AI could not reach your cloud workspace. Check your connection and try again.",
  401: "Sign in to Brevon AI to use your cloud workspace.",
  403: "Brevon AI blocked that request. Try again.",
  404: "That item is no longer available. Refresh and try again.",
  409: "That change conflicted with a newer edit. Refresh and try again.",
  413: "That file is too large for the shared workspace.",
  429: "Brevon AI is receiving a lot of requests. Wait a moment and try again.",
};

// The fixed sentence of a failed cloud-workspace call, else the caller's text.
export function cloudErrorMessage(status: number, fallback: string): string {
  return cloudSentences[status] ?? fallback;
}

export function messageOf(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message !== "") return err.message;
  return fallback;
}

// Two sentences in one notice: server errors come without a full stop, so
// one is added before the second sentence when the first lacks an ending.
export function thenSentence(first: string, second: string): string {
  const head = first.trimEnd();
  return /[.!?…]$/.test(head) ? `${head} ${second}` : `${head}. ${second}`;
}

export function isAbort(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: string }).name === "AbortError";
}
