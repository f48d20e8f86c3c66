// Reading one string field out of a tool call's raw JSON arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <initializer_list>

namespace brevon::audit {

// The string field `key` of the JSON object `raw`, matched as the decoder of
// tool arguments matches keys (exact first, then ignoring case): "" when it
// is absent or null; nullopt when `raw` is not a JSON object (null counts as
// an empty one) or the field is not a string.
std::optional<std::string> stringField(std::string_view raw, std::string_view key);

// Several string fields at once, in the order of `keys`; nullopt as above
// when any of them cannot be read.
std::optional<std::vector<std::string>> stringFields(std::string_view raw,
                                                     std::initializer_list<std::string_view> keys);

// The same reading done by the full JSON reader alone. stringFields takes a
// shortcut for flat objects of plain strings; this is what the shortcut must
// always agree with, and where everything else goes.
std::optional<std::vector<std::string>> parsedStringFields(std::string_view raw,
                                                           std::initializer_list<std::string_view> keys);

}  // namespace brevon::audit
