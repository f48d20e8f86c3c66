// Decoding of a call's JSON arguments for the process-running tools.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace brevon::tools {

// The arguments as a JSON object (null counts as an empty one). Fails with
// the decoder's message for text that is not one JSON value or a value that
// is not an object.
platform::Result<platform::json::Value> DecodeArguments(std::string_view arguments);

}  // namespace brevon::tools
