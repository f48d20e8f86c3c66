/*
 * Parses a call's raw JSON text, either into one object value or straight into a tool's own
 * fields.
 */
#include "engine/tools/tool_args.h"

#include <string>

namespace brevon::tools {

platform::Result<platform::json::Value> DecodeArguments(std::string_view arguments) {
  auto v = platform::json::Parse(arguments);
  if (!v) return platform::Fail(v.error());
  if (v->is_null()) return platform::json::Value::object();
  if (!v->is_object()) return platform::Fail(platform::json::ValueTypeError(*v, "object"));
  return v;
}

std::optional<Result> ReadArguments(std::string_view tool, std::string_view arguments,
                                    std::initializer_list<platform::json::Field> fields) {
  auto v = platform::json::Parse(arguments);
  // A parse failure and a field failure both land in `read`, so either one ends in the same error
  // text, prefixed with the tool's name.
  platform::Status read = v ? platform::json::ReadObject(*v, "object", fields) : platform::Fail(v.error());
  if (read) return std::nullopt;
  return ErrorResult(std::string(tool) + ": the arguments were not valid JSON: " + read.error().message());
}

}  // namespace brevon::tools
