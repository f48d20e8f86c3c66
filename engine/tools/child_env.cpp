#include "engine/tools/child_env.h"

#include "platform/process.h"

namespace brevon::tools {

bool IsProgramCredential(std::string_view name) {
  // The program reads its settings from QUARNEL_* variables and account data
  // under HALVEX_*; of those, the ones naming a key, token, secret or
  // password are credentials. The others (model, base URL...) stay visible.
  if (!name.starts_with("QUARNEL_") && !name.starts_with("HALVEX_")) return false;
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> WithoutProgramCredentials(std::vector<std::string> env) {
  platform::process::RemoveEnv(env, IsProgramCredential);
  return env;
}

std::vector<std::string> ChildEnvironment() { return WithoutProgramCredentials(platform::process::Environ()); }

}  // namespace brevon::tools
