// The device-code sign-in's arithmetic: the grant as the server gives it,
// the poll interval and the code's lifetime.
import { asObject, str } from "./values";

export const DEFAULT_INTERVAL_S = 5;
export const MAX_INTERVAL_MS = 30_000;
export const DEFAULT_LIFETIME_S = 600;
export const CLOSE_AFTER_MS = 950;

export interface DeviceGrant {
  deviceCode: string;
  userCode: string;
  // The page that confirms the code: the complete link when there is one.
  verificationUrl: string;
  intervalMs: number;
  expiresAt: number;
}

function positive(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined;
}

// The reply of the device start, read at `now` (milliseconds); null when it
// names no device code to poll with.
export function parseGrant(reply: unknown, now: number): DeviceGrant | null {
  const r = asObject(reply);
  if (!r) return null;
  const deviceCode = str(r.device_code);
  if (deviceCode === "") return null;
  const interval = typeof r.interval === "number" && Number.isFinite(r.interval) ? Math.max(1, r.interval) : DEFAULT_INTERVAL_S;
  const lifetime = positive(r.expires_in) ?? DEFAULT_LIFETIME_S;
  return {
    deviceCode,
    userCode: str(r.user_code),
    verificationUrl: str(r.verification_uri_complete) || str(r.verification_uri),
    intervalMs: Math.round(interval * 1000),
    expiresAt: now + lifetime * 1000,
  };
}

// The interval after the service asked to poll more slowly: half as long
// again, in whole milliseconds, never over 30 seconds.
export function slowDown(intervalMs: number): number {
  return Math.min(MAX_INTERVAL_MS, Math.round(intervalMs * 1.5));
}

// How long to wait before the next poll: the interval, cut short at the
// code's expiry so that the expiry shows when it happens.
export function nextWait(intervalMs: number, now: number, expiresAt: number): number {
  return Math.max(0, Math.min(intervalMs, expiresAt - now));
}

// "m:ss" of the time left, counted in whole seconds up.
export function countdown(now: number, expiresAt: number): string {
  const s = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
