// The canonical text of a tool's parameter schema.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::tools {

// The schema re-encoded compactly with the keys of every object in byte
// order and <, >, &, U+2028, U+2029 escaped, so the model always receives the
// same text whatever layout the tool's literal has. Fails with "not valid
// JSON: %w" or "must be a JSON object describing the parameters".
platform::Result<std::string> CanonicalSchema(std::string_view parameters);

}  // namespace brevon::tools
