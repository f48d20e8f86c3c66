// The connection settings: gateway, account service, panel and default model.
import { useState } from "preact/hooks";
import { call } from "../api";
import { messageOf } from "../lib/errors";
import { setupFormError, trimForm, type SetupForm } from "../lib/setupform";
import type { SetupStatus } from "../lib/types";

export const RESTART_NOTE = "Saved. Restart Brevon AI Reridav to use the new connection settings.";

function fromSetup(setup: SetupStatus | null): SetupForm {
  return {
    baseUrl: setup?.baseUrl ?? "",
    authUrl: setup?.authUrl ?? "",
    panelUrl: setup?.panelUrl ?? "",
    defaultModel: setup?.defaultModel || "worker",
  };
}

const fields: { key: keyof SetupForm; label: string; placeholder: string }[] = [
  { key: "baseUrl", label: "Gateway URL", placeholder: "https://gateway.example.com" },
  { key: "authUrl", label: "Account service URL", placeholder: "https://accounts.example.com" },
  { key: "panelUrl", label: "Panel URL", placeholder: "https://panel.example.com" },
  { key: "defaultModel", label: "Default model", placeholder: "worker" },
];

export function ConnectionForm({ setup }: { setup: SetupStatus | null }) {
  const [form, setForm] = useState<SetupForm>(() => fromSetup(setup));
  const [error, setError] = useState("");
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setSaved(false);
    const problem = setupFormError(form);
    setError(problem);
    if (problem) return;
    setBusy(true);
    try {
      await call("/api/setup", { body: trimForm(form) });
      setSaved(true);
    } catch (err) {
      setError(messageOf(err, "Brevon AI could not save these settings."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="connection-form" onSubmit={(e) => void submit(e)} noValidate>
      <fieldset class="field">
        <legend>Connection</legend>
        {fields.map((f) => (
          <label key={f.key} class="text-field">
            <span>{f.label}</span>
            <input class={f.key === "defaultModel" ? "" : "mono"} name={f.key} value={form[f.key]} placeholder={f.placeholder} spellcheck={false}
              onInput={(e) => setForm({ ...form, [f.key]: (e.target as HTMLInputElement).value })} />
          </label>
        ))}
      </fieldset>
      {error ? <p class="inline-error" role="alert">{error}</p> : null}
      {saved ? <p class="saved-note" role="status">{RESTART_NOTE}</p> : null}
      <div class="sheet-actions">
        <button type="submit" class="button primary" disabled={busy}>Save</button>
      </div>
    </form>
  );
}
