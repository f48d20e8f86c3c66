// The connection settings form: what is checked before it is sent.

export interface SetupForm {
  baseUrl: string;
  authUrl: string;
  panelUrl: string;
  defaultModel: string;
}

const urlFields: [keyof SetupForm, string][] = [
  ["baseUrl", "gateway URL"],
  ["authUrl", "account service URL"],
  ["panelUrl", "panel URL"],
];

export function trimForm(f: SetupForm): SetupForm {
  return { baseUrl: f.baseUrl.trim(), authUrl: f.authUrl.trim(), panelUrl: f.panelUrl.trim(), defaultModel: f.defaultModel.trim() };
}

// The first problem of the form, or "" when it can be saved. An empty URL is
// allowed (the setting is then left to the configuration's default).
export function setupFormError(form: SetupForm): string {
  const f = trimForm(form);
  if (f.defaultModel === "") return "Enter a default model.";
  for (const [key, name] of urlFields) {
    const v = f[key];
    if (v !== "" && !/^https?:\/\/\S+$/i.test(v)) return `The ${name} must begin with http:// or https://.`;
  }
  return "";
}

export const NO_CONFINEMENT_NOTE =
  "This system's kernel offers no Landlock, so commands that run without your approval (the automatic modes, scheduled tasks and team workers) are not fenced into the workspace. Only the command policy decides whether they run, and a command it lets through by mistake can write outside the project.";

export const REDUCED_ISOLATION_NOTE =
  "This system does not let the program create namespaces, so commands that run without your approval are only fenced (writes outside the project, terminal input and the environment are blocked) and can still read your files and reach the network and your desktop.";

// What the settings say about the sandbox around commands that run unasked:
// nothing while it holds or before the server has said.
export function confinementNote(
  setup: { commandConfinement?: boolean; commandIsolation?: string } | null | undefined,
): string {
  if (setup?.commandConfinement === false) return NO_CONFINEMENT_NOTE;
  return setup?.commandIsolation === "reduced" ? REDUCED_ISOLATION_NOTE : "";
}

// The environment variables that win over the settings saved here.
export const ENVIRONMENT_VARIABLES: Record<string, string> = {
  baseUrl: "QUARNEL_BASE_URL",
  authUrl: "QUARNEL_AUTH_URL",
  panelUrl: "QUARNEL_PANEL_URL",
  defaultModel: "QUARNEL_MODEL",
  apiKey: "QUARNEL_API_KEY",
};

// What a field says when the environment sets its value: "" when it does not.
export function environmentNote(setup: { fromEnvironment?: unknown } | null | undefined, key: string): string {
  const set = Array.isArray(setup?.fromEnvironment) && setup.fromEnvironment.includes(key);
  const name = ENVIRONMENT_VARIABLES[key];
  return set && name ? `${name} is set in the environment and wins over the value saved here.` : "";
}

// Where the API key comes from: the settings never hold or show it.
export function apiKeyNote(setup: { fromEnvironment?: unknown } | null | undefined): string {
  return environmentNote(setup, "apiKey")
    ? "The API key comes from QUARNEL_API_KEY in the environment."
    : "The API key is not set here: put it in the QUARNEL_API_KEY environment variable or as \"apiKey\" in ~/.velto/config.json, then restart Brevon AI Reridav.";
}

// Whether the window should offer its first-run setup: nothing lets a turn
// reach a model (no sign-in, no key with a gateway and a model) and no model
// was chosen either, so the first message would fail.
export function needsSetup(setup: { configured?: boolean; modelConfigured?: boolean } | null | undefined): boolean {
  return !!setup && setup.configured === false && setup.modelConfigured !== true;
}
