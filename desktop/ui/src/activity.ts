// The calls of the agent and team panels: JSON calls that carry the account
// header, whose replies are dropped when the account changed while they were
// out, and whose conflict and not-found failures read as the activity's.
import { accountHeaders, currentEpoch } from "./actions";
import { call, type CallOptions } from "./api";
import { identity } from "./lib/account";
import { ApiError } from "./lib/errors";
import { forSameAccount } from "./lib/sameaccount";
import { store } from "./store";

export { ACCOUNT_CHANGED, isAccountChanged } from "./lib/sameaccount";

export const ACTIVITY_CHANGED = "This activity changed. Refresh it to see the latest.";
export const ACTIVITY_GONE = "This activity is no longer available.";

function accountNow(): string {
  return `${currentEpoch()}:${identity(store.get().auth)}`;
}

// Throws AccountChangedError (message ACCOUNT_CHANGED) when the account
// changed during the call; an ApiError otherwise, whose message is
// ACTIVITY_CHANGED for 409 and ACTIVITY_GONE for 404 (status and body kept,
// so a caller can still read a 409's code).
export function activityCall<T = unknown>(path: string, opts: CallOptions = {}): Promise<T> {
  return forSameAccount(accountNow, async () => {
    try {
      return await call<T>(path, { ...opts, headers: { ...accountHeaders("workspace"), ...(opts.headers ?? {}) } });
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) throw new ApiError(ACTIVITY_CHANGED, 409, err.body);
      if (err instanceof ApiError && err.status === 404) throw new ApiError(ACTIVITY_GONE, 404, err.body);
      throw err;
    }
  });
}
