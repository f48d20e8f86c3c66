// Go's time.Duration texts ("1m0s", "250ms", "1.5s", "0s").
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"

namespace brevon::platform {

std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration ("1h30m", "250ms", "1.5s", "-2m").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace brevon::platform
