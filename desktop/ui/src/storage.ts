// Local storage; failures to read or write are ignored.
export const keys = {
  theme: "brevon-theme",
  lastWorkspace: "brevon-last-workspace",
  sidebar: "brevon-sidebar",
  mode: "brevon-mode",
  model: "brevon-model",
} as const;

export function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // storage refused: the setting lasts for this page only
  }
}
