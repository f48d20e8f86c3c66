#include "engine/tools/schema.h"

#include "platform/json/json.h"

namespace brevon::tools {

platform::Result<std::string> CanonicalSchema(std::string_view parameters) {
  // json::Value keeps object keys sorted, which is the canonical order.
  auto decoded = platform::json::Parse(parameters);
  if (!decoded) return platform::Fail(platform::Wrap("not valid JSON", decoded.error()));
  if (!decoded->is_object()) return platform::Fail("must be a JSON object describing the parameters");
  return platform::json::Encode(*decoded);
}

}  // namespace brevon::tools
