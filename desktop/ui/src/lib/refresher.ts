// The refresh timer of the side panels.

// Schedules `refresh` every `every` milliseconds and `after` milliseconds
// after each refresh signal; returns the stopper. A refresh never overlaps
// the previous one.
export function refresher(refresh: () => Promise<void>, every: number): { signal: (after: number) => void; stop: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let running = false;
  let again = false;
  let stopped = false;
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
    if (!timer) timer = setTimeout(() => void run(), every);
  };
  void run();
  return {
    signal: (after: number) => {
      if (stopped) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void run(), after);
    },
    stop: () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    },
  };
}
