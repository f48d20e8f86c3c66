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

// What the settings say about the fence around commands that run unasked:
// nothing while it holds or before the server has said.
export function confinementNote(setup: { commandConfinement?: boolean } | null | undefined): string {
  return setup?.commandConfinement === false ? NO_CONFINEMENT_NOTE : "";
}
