import assert from "node:assert/strict";
import { test } from "node:test";
import { countdown, nextWait, parseGrant, slowDown } from "../../src/lib/signin";

test("device grant: interval and lifetime from the reply", () => {
  const cases: [string, Record<string, unknown>, number, number][] = [
    ["no interval, no lifetime", {}, 5000, 600_000],
    ["given", { interval: 2, expires_in: 900 }, 2000, 900_000],
    ["under a second", { interval: 0.2 }, 1000, 600_000],
    ["zero interval", { interval: 0 }, 1000, 600_000],
    ["interval as text", { interval: "9" }, 5000, 600_000],
    ["non-positive lifetime", { expires_in: 0 }, 5000, 600_000],
  ];
  for (const [name, extra, interval, lifetime] of cases) {
    const g = parseGrant({ device_code: "dev-1", user_code: "ABCD", ...extra }, 1000);
    assert.ok(g, name);
    assert.equal(g.intervalMs, interval, name);
    assert.equal(g.expiresAt, 1000 + lifetime, name);
  }
  assert.equal(parseGrant({ user_code: "ABCD" }, 0), null, "no device code");
  assert.equal(parseGrant("nope", 0), null, "not an object");
  const links = [
    [{ verification_uri: "https://a/device", verification_uri_complete: "https://a/device?c=1" }, "https://a/device?c=1"],
    [{ verification_uri: "https://a/device" }, "https://a/device"],
  ] as const;
  for (const [reply, want] of links) assert.equal(parseGrant({ device_code: "d", ...reply }, 0)?.verificationUrl, want);
});

test("device grant: slow_down grows the interval in whole milliseconds up to 30 s", () => {
  const seen: number[] = [];
  let ms = 5000;
  for (let i = 0; i < 7; i++) {
    ms = slowDown(ms);
    seen.push(ms);
  }
  assert.deepEqual(seen, [7500, 11250, 16875, 25313, 30000, 30000, 30000]);
  assert.equal(slowDown(1001), 1502);
});

test("device grant: the wait is cut short at expiry, and the countdown", () => {
  assert.equal(nextWait(5000, 0, 600_000), 5000);
  assert.equal(nextWait(5000, 598_000, 600_000), 2000);
  assert.equal(nextWait(5000, 601_000, 600_000), 0);
  const cases: [number, string][] = [
    [600_000, "10:00"],
    [599_001, "10:00"],
    [599_000, "9:59"],
    [65_000, "1:05"],
    [0, "0:00"],
    [-5000, "0:00"],
  ];
  for (const [left, want] of cases) assert.equal(countdown(0, left), want, String(left));
});
