// The refresh timer of the side panels.

// Schedules `refresh` every `every` milliseconds (a function is asked after
// each refresh; 0 or less schedules nothing until the next signal) and
// `after` milliseconds after each refresh signal; returns the stopper. A
// refresh never overlaps the previous one, and a signal never puts off a
// refresh already due sooner: a steady stream of signals still refreshes.
export function refresher(refresh: () => Promise<void>, every: number | (() => number)): { signal: (after: number) => void; stop: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let due = 0;
  let running = false;
  let again = false;
  let stopped = false;
  const schedule = (after: number) => {
    if (timer) clearTimeout(timer);
    due = Date.now() + after;
    timer = setTimeout(() => void run(), after);
  };
  const run = async () => {
    timer = undefined;
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await refresh();
    } catch {
      // A refresh shows its own failure; the next one still comes.
    } finally {
      running = false;
    }
    if (stopped) return;
    if (again) {
      again = false;
      void run();
      return;
    }
    // A signal that came in meanwhile already set the next refresh.
    const period = typeof every === "function" ? every() : every;
    if (!timer && period > 0) schedule(period);
  };
  void run();
  return {
    signal: (after: number) => {
      if (stopped) return;
      if (timer && due <= Date.now() + after) return;
      schedule(after);
    },
    stop: () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    },
  };
}
