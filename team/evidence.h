// Check evidence kept in the team folder.
#pragma once

#include <string>
#include <string_view>

namespace brevon::team {

// Marks every cut of a text the team mode keeps for a model or a person.
inline constexpr std::string_view kTruncatedMarker = "\n[truncated; retrieve the source for details]";

// The bounded form of a check's output kept in the run record; structured
// reports of the test runner "phpunit" first lose stack traces and the
// middle of long failure messages.
std::string compactCheckOutput(std::string_view output);

}  // namespace brevon::team
