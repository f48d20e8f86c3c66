// Wall-clock time helpers: Unix numbers and RFC 3339 texts, the forms stored
// files and replies carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::platform::timefmt {

using SysTime = std::chrono::system_clock::time_point;

int64_t UnixMilli(SysTime t);
int64_t UnixNano(SysTime t);
int64_t NowUnixMilli();
int64_t NowUnixNano();
SysTime FromUnixMilli(int64_t ms);
SysTime FromUnixNano(int64_t ns);

// "2006-01-02T15:04:05Z07:00": whole seconds. `offset_seconds` east of UTC;
// 0 writes "Z".
std::string FormatRFC3339(SysTime t, int offset_seconds = 0);
// RFC 3339 with nanoseconds: fractional seconds with trailing zeros dropped.
std::string FormatRFC3339Nano(SysTime t, int offset_seconds = 0);
// The local zone's offset from UTC at `t`, in seconds.
int LocalOffsetSeconds(SysTime t);

// Accepts "Z" or "±hh:mm" and an optional fraction of up to 9 digits.
// Times beyond what SysTime holds (about 1678 to 2261) saturate to its ends.
Result<SysTime> ParseRFC3339(std::string_view s);

// A time as written: the instant and the offset the text gave it.
struct Zoned {
  SysTime at;
  int offset_seconds = 0;
  bool saturated = false;  // the text lies beyond SysTime; `at` is its nearest end
};
Result<Zoned> ParseRFC3339Zoned(std::string_view s);

}  // namespace brevon::platform::timefmt
