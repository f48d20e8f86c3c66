import assert from "node:assert/strict";
import { test } from "node:test";
import { cloudErrorMessage, replyErrorMessage, thenSentence } from "../../src/lib/errors";

test("reply errors: the most specific text the reply offers", () => {
  const cases: [string, unknown, string, string, string][] = [
    ["error text", { error: "no such turn", message: "m" }, "", "Not Found", "no such turn"],
    ["error object message", { error: { message: "quota", code: "c" } }, "", "", "quota"],
    ["error object code", { error: { code: "rate_limited" } }, "", "", "rate_limited"],
    ["reply message", { message: "try later" }, "", "", "try later"],
    ["reply text", null, "  404 page not found\n", "Not Found", "404 page not found"],
    ["status text", null, "   ", "Bad Gateway", "Bad Gateway"],
    ["nothing", null, "", "", "Request failed (418)"],
    ["empty error falls through", { error: "" }, "{\"error\":\"\"}", "", '{"error":""}'],
  ];
  for (const [name, body, text, statusText, want] of cases) {
    assert.equal(replyErrorMessage(418, statusText, body, text), want, name);
  }
});

test("cloud errors: fixed sentences by status, else the caller's text", () => {
  assert.equal(cloudErrorMessage(0, "x"), "Brevon AI could not reach your cloud workspace. Check your connection and try again.");
  assert.equal(cloudErrorMessage(409, "x"), "That change conflicted with a newer edit. Refresh and try again.");
  assert.equal(cloudErrorMessage(413, "x"), "That file is too large for the shared workspace.");
  assert.equal(cloudErrorMessage(500, "the caller's own"), "the caller's own");
});

test("two sentences in one notice get one full stop between them", () => {
  const cases: [string, string][] = [
    ["native folder picker is unavailable", "native folder picker is unavailable. Enter the path instead."],
    ["Brevon AI could not open the folder chooser.", "Brevon AI could not open the folder chooser. Enter the path instead."],
    ["is it there? ", "is it there? Enter the path instead."],
  ];
  for (const [first, want] of cases) assert.equal(thenSentence(first, "Enter the path instead."), want, first);
});
