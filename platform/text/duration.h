// Duration texts: hours, minutes and seconds with the largest units first
// and no zero units before the first non-zero one ("1m0s", "250ms", "1.5s", "0s").
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"

namespace brevon::platform {

std::string FormatDuration(std::chrono::nanoseconds d);
// Reads a duration text: a sequence of decimal numbers with units ("1h30m", "250ms", "1.5s", "-2m").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace brevon::platform
