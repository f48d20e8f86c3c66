// Account identity as the interface names it in headers and storage keys.
import type { Account, AuthStatus } from "./types";

function present(auth: AuthStatus | null | undefined): Account | null {
  return auth && auth.signedIn && auth.account ? auth.account : null;
}

function text(v: unknown): string {
  if (typeof v === "string") return v;
  // A number or flag where text was expected still reads; an object does not.
  return typeof v === "number" || typeof v === "boolean" ? String(v) : "";
}

// "X-Halvex-Account": whenever the account has an "accountId"; an account
// without an "id" sends an empty first part, as the server computes it.
export function workspaceAccount(auth: AuthStatus | null | undefined): string | null {
  const a = present(auth);
  if (!a || a.accountId === undefined || a.accountId === null) return null;
  return `${text(a.id)}|${text(a.accountId)}`;
}

// "X-BrevonAI-Account": whenever an account is present, with empty parts
// for what it lacks.
export function turnAccount(auth: AuthStatus | null | undefined): string | null {
  const a = present(auth);
  if (!a) return null;
  return `${text(a.id)}|${text(a.accountId)}`;
}

// The sign-in identity that delimits an authorization epoch.
export function identity(auth: AuthStatus | null | undefined): string {
  const a = present(auth);
  return a ? `${text(a.id)}|${text(a.accountId)}` : "signed-out";
}
