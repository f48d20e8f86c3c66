/*
 * Pulls named string members out of a JSON object, all or nothing, so one failed read discards the
 * whole list.
 */
#include "internal/audit/jsonargs.h"

#include "platform/json.h"

namespace brevon::audit {

std::optional<std::vector<std::string>> stringFields(std::string_view raw,
                                                     std::initializer_list<std::string_view> keys) {
  auto parsed = platform::json::Parse(raw);
  if (!parsed) return std::nullopt;
  std::vector<std::string> out(keys.size());
  // A JSON null gives one empty string per key; other non-objects are refused.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return std::nullopt;
  size_t i = 0;
  for (std::string_view key : keys) {
    if (!platform::json::ReadString(*parsed, key, out[i++])) return std::nullopt;
  }
  return out;
}

std::optional<std::string> stringField(std::string_view raw, std::string_view key) {
  auto fields = stringFields(raw, {key});
  if (!fields) return std::nullopt;
  // One key in means one element out, so index 0 exists.
  return std::move((*fields)[0]);
}

}  // namespace brevon::audit
