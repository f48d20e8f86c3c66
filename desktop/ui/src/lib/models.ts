// The model list and the chosen model.
import type { Model } from "./types";

export function modelName(id: string): string {
  if (id === "pro") return "Pro by Brevon AI";
  if (id === "worker") return "Worker by Brevon AI";
  return "Brevon AI";
}

export const BUILTIN_MODELS: Model[] = [
  { id: "pro", description: "", reasoning: true, name: modelName("pro") },
  { id: "worker", description: "", reasoning: true, name: modelName("worker") },
];

// The entries of GET /api/models; an empty or unusable list falls back to
// the two built-in entries.
export function parseModels(reply: unknown): Model[] {
  const list = typeof reply === "object" && reply !== null ? (reply as { models?: unknown }).models : undefined;
  const out: Model[] = [];
  if (Array.isArray(list)) {
    for (const m of list) {
      if (typeof m !== "object" || m === null) continue;
      const r = m as Record<string, unknown>;
      if (typeof r.id !== "string" || r.id === "") continue;
      out.push({
        id: r.id,
        description: typeof r.description === "string" ? r.description : "",
        reasoning: r.reasoning === true,
        name: modelName(r.id),
      });
    }
  }
  return out.length ? out : BUILTIN_MODELS.map((m) => ({ ...m }));
}

// The chosen model stays if listed, else the first listed, else "worker".
export function chooseModel(models: readonly Model[], current: string): string {
  if (models.some((m) => m.id === current)) return current;
  return models[0]?.id ?? "worker";
}

// Signed out, turns go to the configured server, which knows the model set
// up for it and, most likely, neither built-in name: that model comes first,
// under its own id.
export function signedOutModels(configured: string): Model[] {
  const id = configured.trim();
  const builtin = BUILTIN_MODELS.filter((m) => m.id !== id).map((m) => ({ ...m }));
  const name = id === "pro" || id === "worker" ? modelName(id) : id;
  return id ? [{ id, description: "Configured default model", reasoning: true, name }, ...builtin] : builtin;
}

// The first listed model unless the user picked another listed one.
export function chooseSignedOut(models: readonly Model[], picked: string): string {
  if (picked && models.some((m) => m.id === picked)) return picked;
  return models[0]?.id ?? "worker";
}
