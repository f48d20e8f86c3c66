// Bounds on JSON that reaches the program from outside: gateway answers,
// request bodies, stored lines, tool arguments.
//
// Parsing checks the nesting bound while it reads, so no deeper value is
// ever built; every walk of a parsed value (copies, comparisons, the
// encoders of other libraries) may therefore recurse without exhausting a
// thread's stack. Raw JSON kept as bytes (tool-call arguments) is only ever
// scanned without recursion and may nest deeper.
#pragma once

#include <cstddef>

namespace brevon::platform::json {

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr size_t kMaxDepth = 1000;

}  // namespace brevon::platform::json
