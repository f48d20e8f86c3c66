#pragma once

#include <string_view>

namespace brevon::conversation {

// The source of an assistant message whose stream failed for good (the model
// server went away and every retry failed) after part of it was shown.
inline constexpr std::string_view kCutOffSource = "cut_off";

}  // namespace brevon::conversation
