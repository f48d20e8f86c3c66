// The connection settings: gateway, account service, panel and default model.
import { useState } from "preact/hooks";
import { call } from "../api";
import { messageOf } from "../lib/errors";
import { apiKeyNote, environmentNote, setupFormError, trimForm, type SetupForm } from "../lib/setupform";
import type { SetupStatus } from "../lib/types";
import { closeOverlay } from "../actions";
import { startSignIn } from "../accounts";
import type { State } from "../store";
import { Sheet } from "./Overlays";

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
        {fields.map((f) => {
          const env = environmentNote(setup, f.key);
          return (
            <label key={f.key} class="text-field">
              <span>{f.label}</span>
              <input class={f.key === "defaultModel" ? "" : "mono"} name={f.key} value={form[f.key]} placeholder={f.placeholder} spellcheck={false}
                aria-describedby={env ? `env-${f.key}` : undefined}
                onInput={(e) => setForm({ ...form, [f.key]: (e.target as HTMLInputElement).value })} />
              {env ? <small class="field-note env-note" id={`env-${f.key}`}>{env}</small> : null}
            </label>
          );
        })}
        <p class="field-note api-key-note">{apiKeyNote(setup)}</p>
      </fieldset>
      {error ? <p class="inline-error" role="alert">{error}</p> : null}
      {saved ? <p class="saved-note" role="status">{RESTART_NOTE}</p> : null}
      <div class="sheet-actions">
        <button type="submit" class="button primary" disabled={busy}>Save</button>
      </div>
    </form>
  );
}

// The first-run setup: shown at start while nothing lets a turn reach a
// model. Signing in or saving a connection sets the program up; "Later"
// leaves it to Settings.
export function SetupDialog({ s }: { s: State }) {
  const oauth = !!s.setup?.oauthAvailable;
  return (
    <Sheet title="Set up Brevon AI Reridav" label="First-run setup">
      <p class="setup-intro">
        Brevon AI Reridav needs a model to answer you. {oauth ? "Sign in to your Brevon AI account, or connect" : "Connect"} a model server that speaks
        the OpenAI-compatible chat API and name its default model.
      </p>
      {oauth ? (
        <div class="setup-actions">
          <button type="button" class="button secondary" onClick={() => void startSignIn()}>Sign in to Brevon AI</button>
        </div>
      ) : null}
      <ConnectionForm setup={s.setup} />
      <div class="setup-actions">
        <button type="button" class="button ghost" onClick={() => closeOverlay()}>Later</button>
        <span class="muted small">Settings (the gear at the top, or Ctrl+,) holds these again.</span>
      </div>
    </Sheet>
  );
}
