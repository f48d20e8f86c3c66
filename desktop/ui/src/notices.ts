// The toast: one notice at a time, gone after 6 seconds.
import { store, type Notice } from "./store";

export const NOTICE_MS = 6000;
let seq = 0;
let timer: ReturnType<typeof setTimeout> | undefined;

export function notify(text: string, tone: Notice["tone"] = "info"): void {
  const id = ++seq;
  store.set({ notice: { id, text, tone } });
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    if (store.get().notice?.id === id) store.set({ notice: null });
  }, NOTICE_MS);
}

export function dismissNotice(): void {
  if (timer) clearTimeout(timer);
  store.set({ notice: null });
}
