import assert from "node:assert/strict";
import { test } from "node:test";
import { ACCOUNT_CHANGED, forSameAccount, isAccountChanged } from "../../src/lib/sameaccount";

// The account is read before the call and again when it settles; only a
// change in between drops the outcome, whatever the outcome was.
test("same account: replies and failures across an account change", async () => {
  const cases: { name: string; changes: boolean; fails: boolean; want: "value" | "changed" | "own error" }[] = [
    { name: "unchanged reply", changes: false, fails: false, want: "value" },
    { name: "unchanged failure", changes: false, fails: true, want: "own error" },
    { name: "changed reply", changes: true, fails: false, want: "changed" },
    { name: "changed failure", changes: true, fails: true, want: "changed" },
  ];
  for (const c of cases) {
    let account = "1:7|acct_7";
    const run = forSameAccount(
      () => account,
      async () => {
        await Promise.resolve();
        if (c.changes) account = "2:8|acct_8";
        if (c.fails) throw new Error("server said no");
        return 42;
      },
    );
    if (c.want === "value") {
      assert.equal(await run, 42, c.name);
      continue;
    }
    await assert.rejects(run, (err: unknown) => {
      assert.equal(isAccountChanged(err), c.want === "changed", c.name);
      assert.equal((err as Error).message, c.want === "changed" ? ACCOUNT_CHANGED : "server said no", c.name);
      return true;
    });
  }
});
