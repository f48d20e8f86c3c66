// Helpers shared by the audit's tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "engine/safety/audit/transcript.h"
#include "platform/json/json.h"

namespace brevon::audit::testing {

// A conversation with nothing in it: the classifiers never read it.
class EmptyTranscript : public Transcript {
 public:
  std::vector<Turn> Turns() const override { return {}; }
};

// A JSON object of string fields, as a tool call's arguments.
inline std::string ObjectArgs(std::initializer_list<std::pair<const char*, std::string>> fields) {
  platform::json::Value v = platform::json::Value::object();
  for (const auto& [key, value] : fields) v[key] = value;
  return platform::json::Encode(v);
}

// A scratch folder holding a workspace "ws" (with "src/" and "notes.txt"),
// a folder "outside" next to it and a link "ws/link" that leads there.
// Removed again on destruction.
class ScratchWorkspace {
 public:
  explicit ScratchWorkspace(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / ("audit-" + name + "-" + std::to_string(::getpid()))) {
    namespace fs = std::filesystem;
    fs::remove_all(root_);
    fs::create_directories(root_ / "ws" / "src");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "ws" / "notes.txt") << "x";
    fs::create_directory_symlink(root_ / "outside", root_ / "ws" / "link");
  }
  ~ScratchWorkspace() { std::filesystem::remove_all(root_); }
  ScratchWorkspace(const ScratchWorkspace&) = delete;
  ScratchWorkspace& operator=(const ScratchWorkspace&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string ws() const { return (root_ / "ws").string(); }

 private:
  std::filesystem::path root_;
};

inline std::string BashArgs(std::string_view command) {
  platform::json::Value v = platform::json::Value::object();
  v["command"] = std::string(command);
  return platform::json::Encode(v);
}

// The same removal as withoutHarmlessRedirections, by the regular
// expressions it stands for.
inline std::string RegexWithoutHarmlessRedirections(std::string_view line) {
  static const RE2 kDuplication(R"(\s*\d*>&\d+)");
  static const RE2 kDevNull(R"(\s*\d*>\s*/dev/null)");
  std::string out(line);
  RE2::GlobalReplace(&out, kDuplication, "");
  RE2::GlobalReplace(&out, kDevNull, "");
  return out;
}

inline std::string PathArgs(std::string_view path) {
  platform::json::Value v = platform::json::Value::object();
  v["path"] = std::string(path);
  return platform::json::Encode(v);
}

}  // namespace brevon::audit::testing
