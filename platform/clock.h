// The wall clock as something a test can replace. Code whose behaviour a
// test must drive through time (expiry, retry windows, timestamps it
// compares) takes a WallClock; an empty one means the real clock. Plain
// reads where no test needs control stay direct calls to
// std::chrono::system_clock.
#pragma once

#include <chrono>
#include <functional>

namespace brevon::platform {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// The time by `clock`, or the real time when it is empty.
inline WallTime Now(const WallClock& clock) { return clock ? clock() : std::chrono::system_clock::now(); }

}  // namespace brevon::platform
