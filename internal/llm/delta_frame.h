// A reader for the frames that make up almost every event stream: chat
// completion increments whose choices carry only a delta (text, reasoning,
// tool-call fragments) and a finish reason. It reads them straight from the
// text without building a JSON document.
//
// It never guesses: a frame of any other shape (an error, a whole answer,
// usage, null choices, a key spelled in another case, a value of an
// unexpected type, escapes or bytes it does not take, anything that may not
// be valid JSON) is refused, and the caller reads it with the general JSON
// decoder. Internal to the llm package.
#pragma once

#include <string_view>

#include "internal/llm/json_read.h"

namespace brevon::llm::detail {

// True when `payload` is an increment frame of the everyday shape; `out`
// then holds exactly what DecodeChat gives for the parsed payload (with no
// error, message or usage). False leaves `out` in an unspecified state.
// Whatever `out` held before is replaced; pass the same one for every frame
// of a stream, so that its buffers are reused.
bool ReadDeltaFrame(std::string_view payload, ChatIn& out);

}  // namespace brevon::llm::detail
