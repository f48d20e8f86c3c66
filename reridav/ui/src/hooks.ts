import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { store, type State } from "./store";

// The store's record; the component repaints once per frame at most.
export function useStore(): State {
  const [, force] = useReducer((x: number, _: unknown) => x + 1, 0);
  const state = store.get();
  useEffect(() => {
    const off = store.subscribe(() => force(undefined));
    // A change between the render and the subscription would be missed.
    if (store.get() !== state) force(undefined);
    return off;
  }, []);
  return state;
}

export function reducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

// Current time, refreshed every `ms` while `active`.
export function useNow(active: boolean, ms = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [active, ms]);
  return now;
}

// A value that follows `compute(input)`, recomputed at most every few
// milliseconds while `live` (the interval grows with the input's size), and
// at once when not live.
export function useThrottled<I, O>(input: I, live: boolean, size: number, compute: (i: I) => O): O {
  const [out, setOut] = useState<O>(() => compute(input));
  const last = useRef({ at: 0, input });
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    if (last.current.input === input) return;
    const interval = live ? Math.min(400, Math.max(40, size / 250)) : 0;
    const due = last.current.at + interval - Date.now();
    const run = () => {
      timer.current = undefined;
      last.current = { at: Date.now(), input };
      setOut(compute(input));
    };
    if (due <= 0) {
      if (timer.current) clearTimeout(timer.current);
      run();
    } else if (!timer.current) {
      timer.current = setTimeout(run, due);
    } else {
      clearTimeout(timer.current);
      timer.current = setTimeout(run, due);
    }
  }, [input, live]);
  useEffect(() => () => timer.current && clearTimeout(timer.current), []);
  return out;
}
