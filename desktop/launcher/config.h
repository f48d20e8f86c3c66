// The process's settings: environment variable, then the per-user
// configuration file, then the built-in default. Read once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::launcher {

// Built-in addresses, used when neither the environment nor the file names one.
inline constexpr const char* kDefaultGatewayURL = "https://gateway.brevon.ai/v1";
inline constexpr const char* kDefaultAccountURL = "https://account.brevon.ai";

struct Config {
  std::string model;
  std::string base_url = kDefaultGatewayURL;
  std::string api_key;
  std::string store_root;
  int64_t max_steps = 100;
  int64_t max_tokens = 32768;
  std::string thinking = "medium";
  std::string panel_url = kDefaultAccountURL;
  std::string auth_url = kDefaultAccountURL;
  std::string verify;
  int64_t web_search_uses = 0;
};

// Where settings come from; the default reads the process environment.
// An empty value counts as unset.
using Getenv = std::function<std::string(std::string_view name)>;
std::string ProcessGetenv(std::string_view name);

// The first text that is not empty, or "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// "<home>/.velto/config.json", or the error of finding the home folder.
platform::Result<std::string> UserConfigPath(const Getenv& env = ProcessGetenv);

// The folder of the sign-in vault: "<home>/.velto", or "<store root>/session"
// when the home folder cannot be found.
std::string VaultFolder(const std::string& store_root, const Getenv& env = ProcessGetenv);
// Merges the file at `path` into `cfg` (environment still wins). A missing
// or unreadable file changes nothing silently; a file that does not decode
// changes nothing and logs "config: ignoring <path>: <error>".
void ApplyConfigFile(const std::string& path, Config& cfg, const Getenv& env = ProcessGetenv);

// The whole precedence; fails only when no store root is named and the home
// folder cannot be found.
platform::Result<Config> LoadConfig(const Getenv& env = ProcessGetenv);

// The settings whose environment variable is set, and so wins over what the
// settings screen saves, by the setup screen's names: "baseUrl", "authUrl",
// "panelUrl", "defaultModel" and "apiKey".
std::vector<std::string> SetByEnvironment(const Getenv& env = ProcessGetenv);

}  // namespace brevon::launcher
