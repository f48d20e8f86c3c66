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
