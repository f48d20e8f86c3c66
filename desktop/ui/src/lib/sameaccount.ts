// Replies of activity and team calls are only shown to the account that asked
// for them: a sign-in, switch or sign-out while a call is out makes its reply
// (or its failure) belong to someone else.

export const ACCOUNT_CHANGED = "This activity belongs to a different account. Refresh it to continue.";

export class AccountChangedError extends Error {
  constructor() {
    super(ACCOUNT_CHANGED);
    this.name = "AccountChangedError";
  }
}

export function isAccountChanged(err: unknown): boolean {
  return err instanceof AccountChangedError;
}

// Runs `call` and fails with AccountChangedError when `account()` (any text
// that names the account and its authorization epoch) reads differently
// after the call than before it, whether the call succeeded or not.
export async function forSameAccount<T>(account: () => string, call: () => Promise<T>): Promise<T> {
  const before = account();
  let value: T;
  try {
    value = await call();
  } catch (err) {
    if (account() !== before) throw new AccountChangedError();
    throw err;
  }
  if (account() !== before) throw new AccountChangedError();
  return value;
}
