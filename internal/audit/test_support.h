// Helpers shared by the audit's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/transcript.h"
#include "platform/json.h"

namespace brevon::audit::testing {

// A conversation with nothing in it: the classifiers never read it.
class EmptyTranscript : public Transcript {
 public:
  std::vector<Turn> Turns() const override { return {}; }
};

inline std::string BashArgs(std::string_view command) {
  platform::json::Value v = platform::json::Value::object();
  v["command"] = std::string(command);
  return platform::json::Encode(v);
}

inline std::string PathArgs(std::string_view path) {
  platform::json::Value v = platform::json::Value::object();
  v["path"] = std::string(path);
  return platform::json::Encode(v);
}

}  // namespace brevon::audit::testing
