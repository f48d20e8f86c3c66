// What one tool call gives back, and the builders every tool uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diff/diff.h"
#include "engine/conversation/message.h"
#include "engine/tools/omitted.h"

namespace brevon::tools {

// A plain value; a tool builds it and hands it over.
struct Result {
  // Present only when the tool ran a process and learned how it ended.
  std::optional<int> ExitCode;
  // The tool's own measurement of the call; 0 when it does not measure.
  int64_t DurationMs = 0;
  // What the model sees: "text" blocks, and "image" blocks for tools that
  // produce pictures.
  std::vector<conversation::Block> Content;
  // What the tool left out of Content; a zero value means nothing.
  tools::Omitted Omitted;
  // The call failed in a way the model must see and may react to.
  bool IsError = false;
  // The line diff of the one file the call changed, and that file in display
  // form; both empty when it changed none.
  std::vector<diff::Line> Diff;
  std::string DiffTarget;

  friend bool operator==(const Result&, const Result&) = default;
};

// A result holding one "text" block.
Result Text(std::string text);
// The same, marked as an error. Called ErrorResult rather than Error so it
// never reads as (or collides with) platform::Error.
Result ErrorResult(std::string text);
// A text cut to a bound: the notice of what was left out follows the text,
// and Omitted records the same for the caller.
Result TextWithNotice(std::string_view text, const tools::Omitted& omitted);

}  // namespace brevon::tools
