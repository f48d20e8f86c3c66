// The colour theme: the stored preference, resolved against the system's.
import * as storage from "./storage";
import { store, type Theme } from "./store";

function media(): MediaQueryList | null {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)");
  } catch {
    return null;
  }
}

export function storedTheme(): Theme {
  const t = storage.read(storage.keys.theme);
  return t === "light" || t === "dark" ? t : "system";
}

function resolve(pref: Theme): "light" | "dark" {
  if (pref !== "system") return pref;
  return media()?.matches ? "dark" : "light";
}

function apply(pref: Theme): void {
  const resolved = resolve(pref);
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-theme-preference", pref);
  store.set({ theme: pref, resolvedTheme: resolved });
}

export function setTheme(pref: Theme): void {
  storage.write(storage.keys.theme, pref);
  apply(pref);
}

export function initTheme(): void {
  apply(storedTheme());
  media()?.addEventListener("change", () => {
    if (store.get().theme === "system") apply("system");
  });
}
