import assert from "node:assert/strict";
import { test } from "node:test";
import { workspaceAccount } from "../../src/lib/account";
import type { AuthStatus } from "../../src/lib/types";

// The server keys the active account as "<id>|<accountId>", with an empty id
// when the profile has none; the header must carry the same text.
test("account header: the server's account key", () => {
  const cases: [string, AuthStatus | null, string | null][] = [
    ["signed out", { signedIn: false }, null],
    ["no status", null, null],
    ["id and account", { signedIn: true, account: { id: "7", accountId: "acct_1" } }, "7|acct_1"],
    ["no id", { signedIn: true, account: { accountId: "personal" } }, "|personal"],
    ["empty account id", { signedIn: true, account: { id: "7", accountId: "" } }, "7|"],
    ["no account id", { signedIn: true, account: { id: "7" } }, null],
  ];
  for (const [name, auth, want] of cases) assert.equal(workspaceAccount(auth), want, name);
});
