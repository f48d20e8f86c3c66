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

#include "engine/model/llm/json_read.h"

namespace brevon::llm::detail {

// True when `payload` is an increment frame of the everyday shape; `out`
// then holds exactly what DecodeChat gives for the parsed payload (with no
// error, message or usage). False leaves `out` in an unspecified state.
// Whatever `out` held before is replaced; pass the same one for every frame
// of a stream, so that its buffers are reused.
bool ReadDeltaFrame(std::string_view payload, ChatIn& out);

// Reads the frames of one stream one after another, as ReadDeltaFrame does.
// A gateway sends the same frame around each piece of text again and again:
// a frame whose bytes before and after its text are those of the last one
// read in full, with text between that holds no escape and nothing the
// reader refuses, is that frame with the new text, and is taken as such
// without being read again.
class DeltaFrameReader {
 public:
  // As ReadDeltaFrame, into frame().
  bool Read(std::string_view payload);
  // The frame last taken; the caller may take its strings.
  ChatIn& frame() { return frame_; }

 private:
  ChatIn frame_;
  // The last frame read in full whose one choice carries text, as read
  // (none when text_ is null), and where in it the text lay.
  std::string shape_;
  ChoiceIn choice_;
  std::string ChoiceIn::*text_ = nullptr;
  size_t text_begin_ = 0;
  size_t text_end_ = 0;
};

}  // namespace brevon::llm::detail
