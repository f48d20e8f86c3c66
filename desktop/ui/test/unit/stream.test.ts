import assert from "node:assert/strict";
import { test } from "node:test";
import { FrameReader, parseFrame } from "../../src/lib/sse";
import { parsePollHandle, parsePollReply, UNREADABLE } from "../../src/lib/poll";

test("frames: data lines are joined without a line break and bad frames are skipped", () => {
  const r = new FrameReader();
  const events = r.push(
    'event: delta\ndata: {"text":\ndata: "hi"}\n\n' + // two data lines
      "event: delta\ndata: not json\n\n" + // skipped
      "event: ping\n\n" + // no data: skipped
      ": comment only\n\n" +
      'data: {"a":1}\n\n', // default name
  );
  assert.deepEqual(events, [
    { event: "delta", data: { text: "hi" } },
    { event: "message", data: { a: 1 } },
  ]);
});

test("frames: split anywhere across reads, CRLF line ends, and a last frame without a blank line", () => {
  const wire = 'event: started\r\ndata: {"sessionId":"s","turnId":"t"}\r\n\r\nevent: done\ndata: {"steps":2}';
  for (let cut = 1; cut < wire.length; cut++) {
    const r = new FrameReader();
    const got = [...r.push(wire.slice(0, cut)), ...r.push(wire.slice(cut)), ...r.end()];
    assert.deepEqual(
      got.map((e) => e.event),
      ["started", "done"],
      `cut at ${cut}`,
    );
  }
  assert.deepEqual(parseFrame("event: interrupted\ndata: null"), { event: "interrupted", data: null });
});

const h = "a".repeat(64);

test("poll handle: only 202 bodies naming the poll transport with a 64-digit lower-case handle", () => {
  assert.deepEqual(parsePollHandle({ transport: "poll", handle: h, after: 0 }), { handle: h, after: 0 });
  for (const bad of [
    { transport: "sse", handle: h, after: 0 },
    { transport: "poll", handle: h.toUpperCase(), after: 0 },
    { transport: "poll", handle: h.slice(1), after: 0 },
    { transport: "poll", handle: h, after: 1 },
    null,
    "poll",
  ]) {
    assert.equal(parsePollHandle(bad), null, JSON.stringify(bad));
  }
});

function reply(v: unknown): string {
  return JSON.stringify(v);
}

test("poll replies: accepted batches", () => {
  const ok = parsePollReply(
    reply({ after: 7, done: false, events: [{ seq: 6, event: "started", data: { turnId: "t" } }, { seq: 7, event: "interrupted", data: null }] }),
    5,
  );
  assert.deepEqual(ok, {
    after: 7,
    done: false,
    error: undefined,
    events: [
      { event: "started", data: { turnId: "t" } },
      { event: "interrupted", data: null },
    ],
  });
  assert.deepEqual(parsePollReply(reply({ after: 5, done: true, events: [] }), 5), { after: 5, done: true, error: undefined, events: [] });
  assert.equal(parsePollReply(reply({ after: 5, done: true, error: "Brevon AI stopped this turn.", events: [] }), 5)?.error, "Brevon AI stopped this turn.");
});

test("poll replies: everything else is unreadable", () => {
  const ev = (seq: number, extra: Record<string, unknown> = {}) => ({ seq, event: "delta", data: { text: "x" }, ...extra });
  const cases: [string, string][] = [
    ["not JSON", "{"],
    ["a list", "[]"],
    ["events missing", reply({ after: 0, done: false })],
    ["257 events", reply({ after: 257, done: false, events: Array.from({ length: 257 }, (_, i) => ev(i + 1)) })],
    ["done not boolean", reply({ after: 0, done: "no", events: [] })],
    ["after not an integer", reply({ after: 1.5, done: false, events: [] })],
    ["after not safe", reply({ after: 2 ** 53, done: false, events: [] })],
    ["after below the cursor", reply({ after: 2, done: false, events: [] })],
    ["a gap in numbering", reply({ after: 6, done: false, events: [ev(4), ev(6)] })],
    ["first event not cursor + 1", reply({ after: 5, done: false, events: [ev(5)] })],
    ["empty event name", reply({ after: 4, done: false, events: [ev(4 - 0, { seq: 4, event: "" })] })],
    ["data a list", reply({ after: 4, done: false, events: [ev(4, { data: [1] })] })],
    ["data a string", reply({ after: 4, done: false, events: [ev(4, { data: "x" })] })],
    ["after not the last event", reply({ after: 5, done: false, events: [] })],
    ["error not text", reply({ after: 3, done: true, error: { a: 1 }, events: [] })],
    ["over 1,048,576 characters", reply({ after: 3, done: false, events: [], pad: "x".repeat(1_048_576) })],
  ];
  for (const [name, text] of cases) assert.equal(parsePollReply(text, 3), null, name);
  assert.equal(UNREADABLE, "Brevon AI returned an unreadable response.");
});
