#include "engine/tools/child_env.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/process.h"

extern char** environ;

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

namespace {

// The bounds of the block the kernel shows as /proc/<pid>/environ: the
// environment this process was started with, wherever environ points now.
bool InitialEnvironmentBlock(uintptr_t& start, uintptr_t& end) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(paren + 2));
  // The fields after the name start with the third; env_start is the 50th.
  std::string field;
  for (int i = 3; i < 50; ++i) {
    if (!(fields >> field)) return false;
  }
  unsigned long long s = 0;
  unsigned long long e = 0;
  if (!(fields >> s >> e) || s == 0 || e <= s) return false;
  start = static_cast<uintptr_t>(s);
  end = static_cast<uintptr_t>(e);
  return true;
}

void ScrubInitialBlock() {
  uintptr_t start = 0;
  uintptr_t end = 0;
  if (!InitialEnvironmentBlock(start, end)) return;
  char* at = reinterpret_cast<char*>(start);
  char* const stop = reinterpret_cast<char*>(end);
  while (at < stop) {
    char* entry_end = static_cast<char*>(std::memchr(at, '\0', static_cast<size_t>(stop - at)));
    if (entry_end == nullptr) entry_end = stop;
    std::string_view entry(at, static_cast<size_t>(entry_end - at));
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && IsProgramCredential(entry.substr(0, eq))) {
      std::memset(at + eq + 1, 0, entry.size() - eq - 1);
    }
    at = entry_end + 1;
  }
}

}  // namespace

int ScrubProgramCredentials() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string name(*e, eq);
    if (!IsProgramCredential(name)) continue;
    // The entry may point into the block the kernel shows as this process's
    // environment; zero the value there before the entry is dropped.
    std::memset(eq + 1, 0, std::strlen(eq + 1));
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  // A variable set again since start-up has left its first value behind.
  ScrubInitialBlock();
  return static_cast<int>(names.size());
}

}  // namespace brevon::tools
