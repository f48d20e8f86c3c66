#include "internal/audit/jsonargs.h"

#include "platform/json.h"

namespace brevon::audit {

std::optional<std::string> stringField(std::string_view raw, std::string_view key) {
  auto parsed = platform::json::Parse(raw);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) return std::nullopt;
  std::string out;
  if (!platform::json::ReadString(*parsed, key, out)) return std::nullopt;
  return out;
}

}  // namespace brevon::audit
