/*
 * Settles the program's settings by layering three sources. LoadConfig fills a Config from the
 * environment with built-in defaults behind it, has ApplyConfigFile lay the user's JSON file over
 * that, and last trims the account address and settles the store root. The file step asks the
 * environment again, because by then a default in the Config looks the same as a value that was
 * set. Lookups go through the Getenv passed in, so a caller can supply its own variables.
 */
#include "desktop/launcher/config.h"

#include <cstdlib>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"
#include "platform/log.h"

namespace brevon::launcher {

namespace json = platform::json;

std::string ProcessGetenv(std::string_view name) {
  // The name is copied because getenv needs terminated text, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

namespace {

platform::Result<std::string> HomeDir(const Getenv& env) {
  std::string home = env("HOME");
  // An empty HOME counts as missing; otherwise the settings path would become
  // "/.velto/config.json" at the root of the disk.
  if (home.empty()) return platform::Fail("$HOME is not defined");
  return home;
}

// The file's keys: every key optional, a wrong JSON
// type fails the whole file.
struct FileConfig {
  // Empty text or zero here means that the file gave nothing to apply, so ApplyConfigFile keeps
  // what the Config already holds.
  std::string model, base_url, api_key, store, auth_url, panel_url, thinking;
  int64_t max_steps = 0, max_tokens = 0;
  // Tells a verify that was given as "" from one that was not given, which the text alone cannot.
  bool has_verify = false;
  std::string verify;
};

platform::Result<FileConfig> DecodeFile(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return platform::Fail(v.error());
  FileConfig f;
  // A file holding just null counts as one with no keys, not as an error, so nothing is logged.
  if (v->is_null()) return f;
  if (!v->is_object()) return platform::Fail(json::ValueTypeError(*v, "main.fileConfig"));
  std::optional<std::string> verify;
  if (auto st = json::ReadFields(*v, "fileConfig",
                                 {{"model", &f.model},
                                  {"baseUrl", &f.base_url},
                                  {"apiKey", &f.api_key},
                                  {"store", &f.store},
                                  {"authUrl", &f.auth_url},
                                  {"panelUrl", &f.panel_url},
                                  {"thinking", &f.thinking},
                                  {"maxSteps", &f.max_steps},
                                  {"maxTokens", &f.max_tokens},
                                  {"verify", &verify}});
      !st) {
    return platform::Fail(st.error());
  }
  f.has_verify = verify.has_value();
  f.verify = verify.value_or("");
  return f;
}

}  // namespace

platform::Result<std::string> UserConfigPath(const Getenv& env) {
  auto home = HomeDir(env);
  if (!home) return platform::Fail(home.error());
  return *home + "/.velto/config.json";
}

std::string VaultFolder(const std::string& store_root, const Getenv& env) {
  auto home = HomeDir(env);
  return home ? *home + "/.velto" : store_root + "/session";
}

void ApplyConfigFile(const std::string& path, Config& cfg, const Getenv& env) {
  auto text = platform::fs::ReadFile(path);
  if (!text) return;
  auto file = DecodeFile(*text);
  // The whole file is decoded before the first assignment, so a bad key cannot leave cfg half
  // changed.
  if (!file) {
    platform::Logf("config: ignoring {}: {}", path, file.error().message());
    return;
  }
  // Each row refers to a member of cfg, so writing to out changes the caller's Config.
  struct Field {
    const char* var;
    const std::string& value;
    std::string& out;
  } fields[] = {{"QUARNEL_MODEL", file->model, cfg.model},
                {"QUARNEL_BASE_URL", file->base_url, cfg.base_url},
                {"QUARNEL_API_KEY", file->api_key, cfg.api_key},
                {"QUARNEL_AUTH_URL", file->auth_url, cfg.auth_url},
                {"QUARNEL_PANEL_URL", file->panel_url, cfg.panel_url},
                {"QUARNEL_STORE", file->store, cfg.store_root}};
  for (const auto& f : fields) {
    // With QUARNEL_BASE_URL set, the file's baseUrl is passed over; with QUARNEL_MODEL set to "",
    // the file's model is taken.
    if (env(f.var).empty() && !f.value.empty()) f.out = f.value;
  }
  // Zero and negative numbers are ignored: a maxSteps of -5 leaves the default of 100.
  if (file->max_steps > 0) cfg.max_steps = file->max_steps;
  if (file->max_tokens > 0) cfg.max_tokens = file->max_tokens;
  // No environment variable is consulted for verify, and an empty text is applied too, so a file
  // can clear it.
  if (file->has_verify) cfg.verify = file->verify;
  if (!file->thinking.empty()) cfg.thinking = file->thinking;
}

std::vector<std::string> SetByEnvironment(const Getenv& env) {
  // The answer follows the order of this table. The model goes by "defaultModel" here, although
  // the file's key for it is "model".
  static constexpr std::pair<const char*, const char*> kVariables[] = {{"QUARNEL_BASE_URL", "baseUrl"},
                                                                       {"QUARNEL_AUTH_URL", "authUrl"},
                                                                       {"QUARNEL_PANEL_URL", "panelUrl"},
                                                                       {"QUARNEL_MODEL", "defaultModel"},
                                                                       {"QUARNEL_API_KEY", "apiKey"}};
  std::vector<std::string> out;
  for (const auto& [var, key] : kVariables) {
    if (!env(var).empty()) out.emplace_back(key);
  }
  return out;
}

platform::Result<Config> LoadConfig(const Getenv& env) {
  Config cfg;
  // FirstNonEmpty sees views of temporary strings, which live until the statement ends; it returns
  // a copy, so nothing dangles.
  cfg.panel_url = FirstNonEmpty({env("QUARNEL_PANEL_URL"), kDefaultAccountURL});
  cfg.auth_url = FirstNonEmpty({env("QUARNEL_AUTH_URL"), kDefaultAccountURL});
  cfg.model = env("QUARNEL_MODEL");
  cfg.base_url = FirstNonEmpty({env("QUARNEL_BASE_URL"), kDefaultGatewayURL});
  cfg.api_key = env("QUARNEL_API_KEY");
  cfg.store_root = env("QUARNEL_STORE");
  // Without a home folder there is no file to read and the step is skipped; that alone is not a
  // failure.
  if (auto path = UserConfigPath(env)) ApplyConfigFile(*path, cfg, env);
  // Every account-service address is this base with a path appended
  // ("/app/v1/me"), which a trailing slash would double.
  while (cfg.auth_url.ends_with('/')) cfg.auth_url.pop_back();
  // This waits until the file has been applied, since the file may name the store. Only a store
  // still unnamed makes a missing home folder an error.
  if (cfg.store_root.empty()) {
    auto home = HomeDir(env);
    if (!home) return platform::Fail(platform::Wrap("store: locating the home directory", home.error()));
    cfg.store_root = *home + "/.velto";
  }
  return cfg;
}

}  // namespace brevon::launcher
