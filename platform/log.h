// The program's one logger: a date and time prefix ("2006/01/02 15:04:05 ", local
// time) and one line to standard error. Thread-safe. Never log a secret.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace brevon::platform {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where whole lines (prefix and newline included) go; null restores
// standard error. Returns the previous sink. For tests.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace brevon::platform
