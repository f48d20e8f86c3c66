import assert from "node:assert/strict";
import { test } from "node:test";
import { eachLimited, orderChats, preloadOrder } from "../../src/lib/order";
import { MAX_PINS, parsePins, pinKey, pinStorageKey, togglePin } from "../../src/lib/pins";
import type { Project } from "../../src/lib/types";

test("pin keys: per account, with the local and personal defaults", () => {
  assert.equal(pinStorageKey(null), "brevon-pinned-chats:local:personal");
  assert.equal(pinStorageKey({ id: "u1", accountId: "org:7" }), "brevon-pinned-chats:u1:org:7");
  assert.equal(pinStorageKey({ id: "u1" }), "brevon-pinned-chats:u1:personal");
  assert.equal(pinKey("/w/a", "session-1"), '["/w/a","session-1"]');
});

test("pins: toggling keeps the last 100 and stored lists are cleaned", () => {
  let pins: string[] = [];
  for (let i = 0; i <= MAX_PINS; i++) pins = togglePin(pins, pinKey("/w", `s${i}`));
  assert.equal(pins.length, 100);
  assert.equal(pins[0], pinKey("/w", "s1"));
  assert.equal(pins[99], pinKey("/w", "s100"));
  pins = togglePin(pins, pinKey("/w", "s50"));
  assert.equal(pins.includes(pinKey("/w", "s50")), false);
  assert.deepEqual(parsePins(JSON.stringify([pinKey("/a", "1"), "junk", pinKey("/a", "1"), 7, '["only one"]', pinKey("/b", "2")])), [
    pinKey("/a", "1"),
    pinKey("/b", "2"),
  ]);
  assert.deepEqual(parsePins("{not json"), []);
  assert.deepEqual(parsePins(null), []);
});

const projects: Project[] = [
  { id: "p1", workspace: "/w/b", name: "b" },
  { id: "p2", workspace: "/w/a", name: "a" },
];

test("conversation order: pins in pin order, then newest first, ties by workspace and id", () => {
  const t = "2024-05-01T09:30:00Z";
  const chats = {
    p1: [
      { id: "x", updated: t, events: 3, preview: "" },
      { id: "old", updated: "2024-04-01T00:00:00Z", events: 1, preview: "" },
      { id: "pinned-b", updated: "2020-01-01T00:00:00Z", events: 1, preview: "" },
    ],
    p2: [
      { id: "y", updated: t, events: 3, preview: "" },
      { id: "new", updated: "2024-06-01T00:00:00Z", events: 1, preview: "" },
      { id: "a", updated: t, events: 1, preview: "" },
    ],
  };
  const pins = [pinKey("/w/b", "pinned-b"), pinKey("/w/gone", "unloaded")];
  const got = orderChats(projects, chats, pins).map((c) => `${c.workspace}:${c.session.id}${c.pinned ? "*" : ""}`);
  assert.deepEqual(got, ["/w/b:pinned-b*", "/w/gone:unloaded*", "/w/a:new", "/w/a:a", "/w/a:y", "/w/b:x", "/w/b:old"]);
});

test("preload: projects with pins first, at most 12, at most three loads at once", async () => {
  const many: Project[] = Array.from({ length: 20 }, (_, i) => ({ id: `p${i}`, workspace: `/w/${i}`, name: `${i}` }));
  const order = preloadOrder(many, [pinKey("/w/15", "s"), pinKey("/w/3", "s")]);
  assert.equal(order.length, 12);
  assert.deepEqual(order.slice(0, 3).map((p) => p.id), ["p3", "p15", "p0"]);
  let running = 0;
  let peak = 0;
  const done: string[] = [];
  await eachLimited(order, 3, async (p) => {
    running++;
    peak = Math.max(peak, running);
    await new Promise((r) => setTimeout(r, 2));
    running--;
    done.push(p.id);
  });
  assert.equal(peak, 3);
  assert.equal(done.length, 12);
});
