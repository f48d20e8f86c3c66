/*
 * Turns the raw argument text of a call into a JSON object, so that callers can look up keys
 * without first checking the value's kind.
 */
#include "internal/tools/tool_args.h"

namespace brevon::tools {

platform::Result<platform::json::Value> DecodeArguments(std::string_view arguments) {
  auto v = platform::json::Parse(arguments);
  if (!v) return platform::Fail(v.error());
  if (v->is_null()) return platform::json::Value::object();
  if (!v->is_object()) {
    return platform::Fail(fmt::format("json: cannot unmarshal {} into Go value of type object",
                                      platform::json::KindName(*v)));
  }
  return v;
}

}  // namespace brevon::tools
