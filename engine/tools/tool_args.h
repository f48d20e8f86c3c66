// Decoding of a call's JSON arguments for the tools.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "engine/tools/result.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"

namespace brevon::tools {

// The arguments as a JSON object (null counts as an empty one). Fails with
// the decoder's message for text that is not one JSON value or a value that
// is not an object.
platform::Result<platform::json::Value> DecodeArguments(std::string_view arguments);

// Decodes the arguments into `fields`. Nothing when they were read, else the
// error result "<tool>: the arguments were not valid JSON: <decoder's
// message>", which the model sees and can correct.
std::optional<Result> ReadArguments(std::string_view tool, std::string_view arguments,
                                    std::initializer_list<platform::json::Field> fields);

}  // namespace brevon::tools
