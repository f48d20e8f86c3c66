// Usage figures as the account service reports them: limit windows, and the
// per-day counts of the last 182 days.
import { asObject, num, str } from "./values";

export const USAGE_DAYS = 182;

export interface UsageWindow {
  key: string;
  label: string;
  // 0..100, or null when the window carries no percentage.
  percent: number | null;
  resetsAt: string;
}

export interface UsageDay {
  date: string;
  tokens: number;
  requests: number;
}

export interface UsageTotals {
  tokens: number;
  requests: number;
}

export interface Usage {
  windows: UsageWindow[] | null;
  days: UsageDay[] | null;
  totals: UsageTotals | null;
}

const percentKeys = ["percent_settled", "percent_used", "used_percent", "usedPercent"];

// The windows of the usage reply: its "windows" object, or else the reply
// itself, one window per key whose value is an object.
export function parseWindows(reply: unknown): UsageWindow[] {
  const r = asObject(reply);
  if (!r) return [];
  const source = asObject(r.windows) ?? r;
  const out: UsageWindow[] = [];
  for (const [key, value] of Object.entries(source)) {
    const w = asObject(value);
    if (!w) continue;
    let percent: number | null = null;
    for (const k of percentKeys) {
      const p = num(w[k]);
      if (p !== undefined) {
        percent = Math.min(100, Math.max(0, p));
        break;
      }
    }
    out.push({ key, label: str(w.label) || key.replaceAll("_", " "), percent, resetsAt: str(w.resets_at) });
  }
  return out;
}

export function parseDaily(reply: unknown): { days: UsageDay[]; totals: UsageTotals | null } {
  const r = asObject(reply);
  const days: UsageDay[] = [];
  if (r && Array.isArray(r.days)) {
    for (const d of r.days) {
      const o = asObject(d);
      if (o) days.push({ date: str(o.date), tokens: num(o.tokens) ?? 0, requests: num(o.requests) ?? 0 });
    }
  }
  const t = r ? asObject(r.totals) : null;
  return { days, totals: t ? { tokens: num(t.tokens) ?? 0, requests: num(t.requests) ?? 0 } : null };
}

export interface UsageSummary {
  activeDays: number;
  // Tokens per day across the whole period.
  dailyAverage: number;
  busiest: UsageDay | null;
  tokens: number;
  requests: number;
}

// The period's summary; the totals the service sent win over the sum of the
// days it listed (it may list only the days with use).
export function summarize(days: UsageDay[], totals: UsageTotals | null, period = USAGE_DAYS): UsageSummary {
  let active = 0;
  let tokens = 0;
  let requests = 0;
  let busiest: UsageDay | null = null;
  for (const d of days) {
    tokens += d.tokens;
    requests += d.requests;
    if (d.tokens > 0 || d.requests > 0) active++;
    if (d.tokens > 0 && (!busiest || d.tokens > busiest.tokens)) busiest = d;
  }
  if (totals) {
    tokens = totals.tokens;
    requests = totals.requests;
  }
  return { activeDays: active, dailyAverage: period > 0 ? tokens / period : 0, busiest, tokens, requests };
}
