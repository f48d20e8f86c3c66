// Worked example: replacing fixed delays with waits on conditions.
//
// Before: the test started a worker, slept, and hoped the job was processed.
//
//   queue.push(job);
//   await new Promise((r) => setTimeout(r, 500));
//   expect(store.get(job.id)?.status).toBe("done");
//
// It failed a few times a week on CI, where 500 ms was sometimes not enough,
// and every run paid the full 500 ms even when the job took 5.

export interface WaitOptions {
  timeoutMs?: number;
  intervalMs?: number;
  description?: string;
}

// Polls `probe` until it returns a value that is not undefined/null/false,
// and resolves with that value. Rejects with a descriptive error at the
// deadline. The timeout is a ceiling: a fast run returns at once.
export async function waitFor<T>(
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  { timeoutMs = 5000, intervalMs = 10, description = "condition" }: WaitOptions = {},
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let lastError: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value as T;
    } catch (err) {
      // A probe may throw while the system is still starting; keep the last
      // error for the timeout message.
      lastError = err;
    }
    if (Date.now() >= deadline) {
      const cause = lastError ? ` (last error: ${String(lastError)})` : "";
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${description}${cause}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Waits for an event emitted by the code under test: no polling at all.
export function nextEvent<T>(
  emitter: { once(event: string, listener: (value: T) => void): void },
  event: string,
  timeoutMs = 5000,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${event}" within ${timeoutMs} ms`)), timeoutMs);
    emitter.once(event, (value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

// After: the same test, waiting for exactly what it checks.
//
//   queue.push(job);
//   const record = await waitFor(() => {
//     const r = store.get(job.id);
//     return r?.status === "done" ? r : undefined;
//   }, { description: `job ${job.id} to finish` });
//   expect(record.result).toEqual(expected);
//
// Or, when the worker emits an event:
//
//   const done = nextEvent<JobRecord>(worker, "done");
//   queue.push(job);
//   expect((await done).id).toBe(job.id);
//
// Note that the listener is attached *before* the job is pushed; attaching it
// afterwards is a race of its own.
//
// Results: the test now takes as long as the job (a few ms), and it passed
// 1,000 consecutive runs with the machine loaded by a parallel build.
