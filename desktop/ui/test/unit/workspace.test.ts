import assert from "node:assert/strict";
import { test } from "node:test";
import { foldersMissingRuns, isScheduled, scheduledNames } from "../../src/lib/scheduled";
import {
  addCounts,
  decodeText,
  emptyCounts,
  localTaskBody,
  cloudTaskBody,
  MAX_FILE_BYTES,
  skillDocument,
  skillRows,
  syncSummary,
  timelineTail,
  uploadProblem,
  validEndpoint,
} from "../../src/lib/workspace";

test("uploads: size and name limits hold at their edges", () => {
  const cases: [string, number, boolean, boolean][] = [
    ["notes.md", MAX_FILE_BYTES, true, true],
    ["notes.md", MAX_FILE_BYTES + 1, true, false],
    ["a".repeat(160), 10, true, true],
    ["a".repeat(161), 10, true, false],
    // Characters, not UTF-16 units: 160 emoji are 160 characters.
    ["😀".repeat(160), 10, true, true],
    ["  ", 10, true, false],
    ["image.png", 10, false, false],
  ];
  for (const [name, bytes, text, ok] of cases) {
    assert.equal(uploadProblem(name, bytes, text) === "", ok, `${name.slice(0, 12)} ${bytes} ${text}`);
  }
  assert.equal(decodeText(new TextEncoder().encode("plain text")), "plain text");
  assert.equal(decodeText(new Uint8Array([0x00, 0x01, 0x02])), null);
  assert.equal(decodeText(new Uint8Array([0xff, 0xfe, 0x41])), null);
});

test("connection endpoints must be https with something after the scheme", () => {
  for (const [url, ok] of [
    ["https://mcp.example/sse", true],
    ["  https://mcp.example  ", true],
    ["https://", false],
    ["http://mcp.example", false],
    ["HTTPS://mcp.example", false],
    ["https://a b", false],
  ] as const) {
    assert.equal(validEndpoint(url), ok, url);
  }
});

test("a new skill is a whole document with quoted front matter and the trimmed body", () => {
  assert.equal(skillDocument(' Re"view ', "Checks: diffs", "\n  Read the diff.\n\n"), '---\nname: "Re\\"view"\ndescription: "Checks: diffs"\n---\n\nRead the diff.\n');
});

test("sync counts add up over both scopes and read as a sentence", () => {
  let c = addCounts(emptyCounts(), { data: { pulled: 2, pushed: 1, deleted: 0, conflicts: 1, states: {} } });
  c = addCounts(c, { data: { pulled: 1, pushed: "7", conflicts: 1 } });
  assert.deepEqual(c, { pulled: 3, pushed: 1, deleted: 0, conflicts: 2 });
  assert.equal(syncSummary(c), "Skills synced: 3 pulled, 1 pushed, 0 deleted, 2 conflicts to settle.");
  assert.equal(syncSummary(emptyCounts()), "Skills are up to date.");
});

test("schedule bodies carry the fixed keys of each kind", () => {
  const form = { name: " Nightly ", prompt: " Check the build ", frequency: "daily" as const, firstRun: "2026-12-18T09:30" };
  const local = localTaskBody(form, "/w", "pro", "Europe/Paris");
  assert.deepEqual(Object.keys(local), ["name", "prompt", "workspace", "model", "frequency", "timezone", "enabled", "allow_file_writes", "mcp_tools", "cloud_project_id", "next_run_at"]);
  assert.equal(local.name, "Nightly");
  assert.equal(local.cloud_project_id, "");
  assert.equal(local.allow_file_writes, false);
  assert.equal(local.next_run_at, new Date("2026-12-18T09:30").toISOString());
  const cloud = cloudTaskBody(form, "pro", "UTC");
  assert.deepEqual(Object.keys(cloud), ["name", "prompt", "model", "frequency", "timezone", "enabled", "trigger_type", "starts_at", "webhook_filters"]);
  assert.equal(cloud.trigger_type, "schedule");
});

test("the skill list joins the library, personal records and cloud skills without repeats", () => {
  const local = {
    data: [
      { slug: "review", name: "Review", revision: 3, cloud_id: "cs-1", conflict: { cloud_hash: "x" } },
      { slug: "hidden", name: "Hidden", revision: 1, enabled: false },
    ],
    states: { review: "conflict" },
  };
  const library = {
    data: [
      { id: "builtin:docs", slug: "docs", name: "Docs", origin: "builtin", enabled: false, readOnly: true },
      { id: "user:1", slug: "review", localSlug: "review", name: "Review", origin: "personal", enabled: true },
    ],
  };
  const rows = skillRows(local, library, [{ data: [{ id: "cs-1", name: "Review" }, { id: "cs-9", name: "Team notes" }] }, { data: [{ id: "cs-9" }] }]);
  assert.deepEqual(
    rows.map((r) => [r.key, r.origin, r.enabled, r.slug, r.revision, r.conflict, r.syncState]),
    [
      ["builtin:docs", "builtin", false, "", 0, false, ""],
      ["user:1", "personal", true, "review", 3, true, "conflict"],
      ["local:hidden", "personal", false, "hidden", 1, false, ""],
      ["cloud:cs-9", "cloud", true, "", 0, false, ""],
    ],
  );
});

test("the timeline shows the last entries and grows", () => {
  const all = Array.from({ length: 120 }, (_, i) => i);
  assert.deepEqual(timelineTail(all, 50), all.slice(70));
  assert.equal(timelineTail(all, 100)[0], 20);
  assert.equal(timelineTail(all, 150).length, 120);
});

test("scheduled runs name their conversations and find the folder lists that miss them", () => {
  const task = (id: string, name: string, workspace: string) => ({ id, name, prompt: "p", workspace, frequency: "daily", enabled: true, revision: 1, nextRunAt: "" });
  const run = (taskId: string, sessionId: string) => ({ id: `r-${sessionId}`, taskId, sessionId, status: "completed", error: "", startedAt: "" });
  const tasks = [task("t1", "Morning report", "/a"), task("t2", "Nightly tidy", "/b")];
  const runs = [run("t1", "scheduled-1"), run("t2", "scheduled-2"), run("gone", "scheduled-3"), run("t1", "")];
  assert.deepEqual(scheduledNames(tasks, runs), { "scheduled-1": "Morning report", "scheduled-2": "Nightly tidy" });
  assert.equal(isScheduled("scheduled-1"), true);
  assert.equal(isScheduled("session-1"), false);
  const lists: Record<string, string[]> = { "/a": ["scheduled-1", "session-9"] };
  assert.deepEqual(foldersMissingRuns(tasks, runs, (w) => lists[w]), ["/b"]);
  lists["/b"] = ["scheduled-2"];
  assert.deepEqual(foldersMissingRuns(tasks, runs, (w) => lists[w]), []);
});
