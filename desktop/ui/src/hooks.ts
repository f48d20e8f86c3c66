import { useEffect, useReducer, useState } from "preact/hooks";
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
