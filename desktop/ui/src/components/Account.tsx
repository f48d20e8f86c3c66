// The account corner of the sidebar, the sign-in dialog and the usage overlay.
import { useEffect, useRef, useState } from "preact/hooks";
import { cancelSignIn, openUsage, signOut, startSignIn, switchAccount } from "../accounts";
import { loadUsage } from "../actions";
import { useNow } from "../hooks";
import { countdown } from "../lib/signin";
import { summarize, USAGE_DAYS } from "../lib/usage";
import { asObject, str } from "../lib/values";
import { store, type State } from "../store";
import { Sheet } from "./Overlays";

interface AccountEntry {
  id: string;
  name: string;
  email: string;
  active: boolean;
}

function accountEntries(list: unknown[] | undefined): AccountEntry[] {
  const out: AccountEntry[] = [];
  for (const item of list ?? []) {
    const a = asObject(item);
    if (!a || str(a.id) === "") continue;
    out.push({ id: str(a.id), name: str(a.name), email: str(a.email), active: a.active === true });
  }
  return out;
}

export function AccountMenu({ s }: { s: State }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      setOpen(false);
      ref.current?.querySelector<HTMLElement>(".account-button")?.focus();
    };
    document.addEventListener("mousedown", away);
    ref.current?.addEventListener("keydown", key);
    const el = ref.current;
    return () => {
      document.removeEventListener("mousedown", away);
      el?.removeEventListener("keydown", key);
    };
  }, [open]);
  const auth = s.auth;
  if (!auth?.signedIn || !auth.account) {
    return (
      <div class="account-corner">
        <button type="button" class="button secondary block" onClick={() => void startSignIn()}>
          Sign in to Brevon AI
        </button>
      </div>
    );
  }
  const me = auth.account;
  const name = str(me.name) || str(me.email) || "Signed in";
  const others = accountEntries(auth.accounts).filter((a) => !a.active);
  const act = (fn: () => void) => () => {
    setOpen(false);
    fn();
  };
  return (
    <div class="account-corner" ref={ref}>
      {open ? (
        <div class="account-pop" role="menu" aria-label="Account">
          <div class="account-who">
            <strong>{name}</strong>
            {me.email ? <span class="muted">{str(me.email)}</span> : null}
            {me.plan ? <span class="chip">{str(me.plan)}</span> : null}
          </div>
          {others.length ? <p class="side-heading">Switch to</p> : null}
          {others.map((a) => (
            <button key={a.id} type="button" role="menuitem" class="menu-row" onClick={act(() => void switchAccount(a.id))}>
              <span>{a.name || a.id}</span>
              {a.email ? <span class="muted">{a.email}</span> : null}
            </button>
          ))}
          <button type="button" role="menuitem" class="menu-row" onClick={act(() => void startSignIn())}>Add another account</button>
          <button type="button" role="menuitem" class="menu-row" onClick={act(openUsage)}>Usage</button>
          <button type="button" role="menuitem" class="menu-row" onClick={act(() => store.set({ overlay: "settings" }))}>Settings</button>
          <button type="button" role="menuitem" class="menu-row danger" onClick={act(() => void signOut())}>Sign out</button>
        </div>
      ) : null}
      <button type="button" class="account-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="avatar" aria-hidden="true">{name.slice(0, 1).toUpperCase()}</span>
        <span class="account-name">{name}</span>
      </button>
    </div>
  );
}

export function SignInDialog({ s }: { s: State }) {
  const si = s.signin;
  const waiting = si?.phase === "waiting";
  const now = useNow(waiting);
  const [copied, setCopied] = useState(false);
  // Closing the dialog abandons the sign-in: no poll runs behind it.
  useEffect(() => () => cancelSignIn(), []);
  if (!si) return null;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(si.userCode);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  return (
    <Sheet title="Sign in to Brevon AI">
      {si.phase === "starting" ? <div class="spinner" aria-label="Loading" /> : null}
      {waiting ? (
        <div class="signin">
          <p>Confirm this code in the browser window that opened. This dialog continues by itself once you approve.</p>
          <div class="signin-code">
            <span class="mono user-code" data-autofocus tabIndex={0}>{si.userCode}</span>
            <button type="button" class="button ghost small" onClick={() => void copy()}>{copied ? "Copied" : "Copy code"}</button>
          </div>
          <p class="muted">
            Code expires in <span class="signin-countdown">{countdown(now, si.expiresAt)}</span>
            {/^https?:\/\//i.test(si.verificationUrl) ? (
              <>
                {" · "}
                <a href={si.verificationUrl} target="_blank" rel="noopener noreferrer">Open the sign-in page again</a>
              </>
            ) : null}
          </p>
        </div>
      ) : null}
      {si.phase === "approved" ? <p class="signin-done" role="status">{si.message}</p> : null}
      {si.phase === "denied" || si.phase === "expired" || si.phase === "error" ? (
        <>
          <p class="inline-error" role="alert">{si.message}</p>
          <div class="sheet-actions">
            <button type="button" class="button primary" onClick={() => void startSignIn()}>Start again</button>
          </div>
        </>
      ) : null}
    </Sheet>
  );
}

const numberFormat = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

function resetText(at: string): string {
  const t = Date.parse(at);
  return Number.isNaN(t) ? "" : `Resets ${new Date(t).toLocaleString()}`;
}

export function UsageDialog({ s }: { s: State }) {
  const u = s.usage;
  const summary = u?.days ? summarize(u.days, u.totals) : null;
  return (
    <Sheet title="Usage">
      {!s.demo && !s.auth?.signedIn ? <p class="muted">Sign in to Brevon AI to see your usage.</p> : null}
      {s.usageStatus === "loading" && !u ? <div class="spinner" aria-label="Loading" /> : null}
      {s.usageError ? (
        <p class="inline-error" role="alert">
          {u ? "These figures may be out of date: " : ""}
          {s.usageError}{" "}
          <button type="button" class="link-button" onClick={() => void loadUsage()}>Try again</button>
        </p>
      ) : null}
      {u?.windows ? (
        u.windows.length === 0 ? (
          <p class="muted">No usage limits apply to this account.</p>
        ) : (
          <ul class="usage-windows">
            {u.windows.map((w) => (
              <li key={w.key} class="usage-window" data-key={w.key}>
                <div class="usage-window-head">
                  <span>{w.label}</span>
                  <span class="usage-percent">{w.percent === null ? "" : `${numberFormat.format(w.percent)}%`}</span>
                </div>
                {w.percent !== null ? (
                  <div class="meter" role="meter" aria-label={w.label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={w.percent}>
                    <span style={{ width: `${w.percent}%` }} />
                  </div>
                ) : null}
                {w.resetsAt ? <span class="muted small">{resetText(w.resetsAt)}</span> : null}
              </li>
            ))}
          </ul>
        )
      ) : null}
      {summary ? (
        <dl class="usage-summary">
          <div>
            <dt>Active days</dt>
            <dd data-figure="active-days">{summary.activeDays} of {USAGE_DAYS}</dd>
          </div>
          <div>
            <dt>Daily average</dt>
            <dd data-figure="daily-average">{numberFormat.format(summary.dailyAverage)} tokens</dd>
          </div>
          <div>
            <dt>Busiest day</dt>
            <dd data-figure="busiest-day">
              {summary.busiest ? `${summary.busiest.date} · ${numberFormat.format(summary.busiest.tokens)} tokens` : "None yet"}
            </dd>
          </div>
        </dl>
      ) : null}
    </Sheet>
  );
}
