// The wait before a retried model request.
#pragma once

#include <chrono>

namespace brevon::agent {

// base × 2^attempt, saturating at the largest representable duration: a long
// run of retries waits longer and longer and never wraps into a short (or
// negative) wait. A base of zero or less gives no wait.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds base, int attempt);

}  // namespace brevon::agent
