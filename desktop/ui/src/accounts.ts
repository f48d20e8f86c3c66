// Sign-in with a device code, the account switch, sign-out and the usage
// overlay's loading. Start-up (actions.ts) picks up whatever account the
// server then has.
import { loadUsage, startup } from "./actions";
import { call } from "./api";
import { messageOf } from "./lib/errors";
import { CLOSE_AFTER_MS, nextWait, parseGrant, slowDown } from "./lib/signin";
import { asObject, str } from "./lib/values";
import { notify } from "./notices";
import * as storage from "./storage";
import { store, type SignIn } from "./store";

export const SIGNED_IN = "Signed in to Brevon AI.";
export const SIGNED_OUT = "Signed out.";

// Each sign-in attempt has a number; timers and replies of an older attempt
// (the dialog closed, or the user started again) do nothing.
let attempt = 0;
let timer: ReturnType<typeof setTimeout> | undefined;

function live(id: number): boolean {
  return id === attempt && store.get().overlay === "signin";
}

function setSignIn(id: number, patch: Partial<SignIn>): void {
  if (id !== attempt) return;
  store.set((s) => ({ signin: s.signin ? { ...s.signin, ...patch } : null }));
}

export function cancelSignIn(): void {
  attempt++;
  if (timer) clearTimeout(timer);
  timer = undefined;
}

// Starts a device-code sign-in; while signed in it adds another account.
export async function startSignIn(): Promise<void> {
  if (store.get().demo) {
    notify("Signing in is disabled in the demo workspace.");
    return;
  }
  cancelSignIn();
  const id = attempt;
  store.set({ overlay: "signin", signin: { phase: "starting", userCode: "", verificationUrl: "", expiresAt: 0, intervalMs: 0, message: "" } });
  store.flush();
  let reply: unknown;
  try {
    reply = await call("/api/auth/device/start", { body: {} });
  } catch (err) {
    setSignIn(id, { phase: "error", message: messageOf(err, "Brevon AI could not start signing in.") });
    return;
  }
  if (!live(id)) return;
  const grant = parseGrant(reply, Date.now());
  if (!grant) {
    setSignIn(id, { phase: "error", message: "Brevon AI could not start signing in." });
    return;
  }
  setSignIn(id, { phase: "waiting", userCode: grant.userCode, verificationUrl: grant.verificationUrl, expiresAt: grant.expiresAt, intervalMs: grant.intervalMs });
  if (grant.verificationUrl) void openVerification(grant.verificationUrl);
  schedule(id, grant.deviceCode, grant.intervalMs, grant.expiresAt);
}

async function openVerification(url: string): Promise<void> {
  try {
    await call("/api/open", { body: { url } });
  } catch {
    window.open(url, "_blank", "noopener");
  }
}

function schedule(id: number, deviceCode: string, intervalMs: number, expiresAt: number): void {
  timer = setTimeout(() => void poll(id, deviceCode, intervalMs, expiresAt), nextWait(intervalMs, Date.now(), expiresAt));
}

async function poll(id: number, deviceCode: string, intervalMs: number, expiresAt: number): Promise<void> {
  if (!live(id)) return;
  if (Date.now() >= expiresAt) {
    setSignIn(id, { phase: "expired", message: "This code expired before it was confirmed. Start again to get a new code." });
    return;
  }
  let state: string;
  try {
    state = str(asObject(await call("/api/auth/device/poll", { body: { deviceCode } }))?.state);
  } catch (err) {
    if (live(id)) setSignIn(id, { phase: "error", message: messageOf(err, "Brevon AI could not finish signing in.") });
    return;
  }
  if (!live(id)) return;
  switch (state) {
    case "pending":
      schedule(id, deviceCode, intervalMs, expiresAt);
      return;
    case "slow_down": {
      const next = slowDown(intervalMs);
      setSignIn(id, { intervalMs: next });
      schedule(id, deviceCode, next, expiresAt);
      return;
    }
    case "denied":
      setSignIn(id, { phase: "denied", message: "The sign-in was declined. Start again if that was a mistake." });
      return;
    case "approved":
      break;
    default:
      setSignIn(id, { phase: "error", message: "Brevon AI could not finish signing in. Try again." });
      return;
  }
  // The first run takes the new account (a new authorization epoch); the
  // second loads what depends on it once the server answers for it.
  await startup();
  await startup();
  if (id !== attempt) return;
  store.set((s) => ({ overlay: "signin", signin: s.signin ? { ...s.signin, phase: "approved", message: SIGNED_IN } : null }));
  timer = setTimeout(() => {
    if (id !== attempt) return;
    if (store.get().overlay === "signin") store.set({ overlay: "", signin: null });
  }, CLOSE_AFTER_MS);
}

export async function switchAccount(accountId: string): Promise<void> {
  if (store.get().demo) {
    notify("Switching accounts is disabled in the demo workspace.");
    return;
  }
  try {
    await call("/api/auth/switch", { body: { accountId } });
  } catch (err) {
    notify(messageOf(err, "Brevon AI could not switch accounts."), "warning");
    return;
  }
  await startup();
}

export async function signOut(): Promise<void> {
  if (store.get().demo) {
    notify("Signing out is disabled in the demo workspace.");
    return;
  }
  try {
    await call("/api/auth/logout", { method: "POST" });
  } catch (err) {
    // Refused while a turn or a scheduled task runs: the account stays.
    notify(messageOf(err, "Brevon AI could not sign you out."), "warning");
    await startup();
    return;
  }
  // The account's last project is not reopened for whoever uses the window
  // signed out next.
  storage.write(storage.keys.lastWorkspace, null);
  await startup();
  notify(SIGNED_OUT);
}

export function openUsage(): void {
  const s = store.get();
  store.set({ overlay: "usage" });
  if (!s.demo && s.auth?.signedIn && !s.usage && s.usageStatus !== "loading") void loadUsage();
}
