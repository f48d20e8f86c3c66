import assert from "node:assert/strict";
import { mock, test } from "node:test";
import { refresher } from "../../src/lib/refresher";

// Lets the refresh's promise settle between timer steps.
const settle = () => new Promise<void>((r) => setImmediate(r));

test("panels refresh on their period and soon after a signal, never two at once", async () => {
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  try {
    const started: number[] = [];
    let finish: (() => void) | null = null;
    let now = 0;
    const r = refresher(
      () =>
        new Promise<void>((resolve) => {
          started.push(now);
          finish = resolve;
        }),
      2500,
    );
    const tick = async (ms: number) => {
      now += ms;
      mock.timers.tick(ms);
      await settle();
    };
    const done = async () => {
      finish?.();
      finish = null;
      await settle();
    };
    // At once, then 2.5 s after the previous one ended.
    assert.deepEqual(started, [0]);
    await tick(1000);
    await done();
    await tick(2499);
    assert.deepEqual(started, [0]);
    await tick(1);
    assert.deepEqual(started, [0, 3500]);
    await done();
    // A signal moves the next one to 500 ms from now.
    await tick(100);
    r.signal(500);
    await tick(499);
    assert.equal(started.length, 2);
    await tick(1);
    assert.deepEqual(started, [0, 3500, 4100]);
    // A signal while one runs waits for it, then runs once more.
    r.signal(0);
    await tick(0);
    assert.equal(started.length, 3);
    await done();
    assert.deepEqual(started, [0, 3500, 4100, 4100]);
    await done();
    r.stop();
    await tick(10_000);
    assert.equal(started.length, 4);
  } finally {
    mock.timers.reset();
  }
});

test("signals in a steady stream still refresh; a period of 0 waits for the next signal", async () => {
  mock.timers.enable({ apis: ["setTimeout", "Date"] });
  try {
    const started: number[] = [];
    let open = true;
    const r = refresher(async () => {
      started.push(Date.now());
    }, () => (open ? 0 : 30_000));
    const tick = async (ms: number) => {
      mock.timers.tick(ms);
      await settle();
    };
    await settle();
    assert.deepEqual(started, [0]);
    // No period while a stream is open: nothing comes by itself.
    await tick(60_000);
    assert.deepEqual(started, [0]);
    // A signal every 100 ms, each asking for a refresh 150 ms on: the
    // earlier time holds (the clock reads the end of each 100 ms step).
    for (let i = 0; i < 5; i++) {
      r.signal(150);
      await tick(100);
    }
    assert.deepEqual(started, [0, 60_200, 60_400]);
    // Without a stream the slow period resumes after the next refresh.
    open = false;
    r.signal(0);
    await tick(0);
    assert.equal(started.at(-1), 60_500);
    await tick(29_999);
    assert.equal(started.length, 4);
    await tick(1);
    assert.deepEqual(started.slice(-2), [60_500, 90_500]);
    r.stop();
  } finally {
    mock.timers.reset();
  }
});
