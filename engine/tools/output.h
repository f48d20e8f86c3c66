// Live output of one tool call, bounded on its way to the user.
//
// The tool batch puts an observer into a call's context (WithOutputObserver);
// the tool passes each piece of output the moment it arrives (ReportOutput);
// the batch flushes what is still held once the call has returned
// (FlushOutputObserver), on every way out. At most kLiveOutputBudget bytes
// of a call reach the callback, in slices of at most kLiveOutputSlice bytes,
// so a command that prints megabytes costs a bounded number of events.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/context.h"

namespace brevon::tools {

inline constexpr size_t kLiveOutputBudget = 131072;
inline constexpr size_t kLiveOutputSlice = 8192;
inline constexpr std::string_view kLiveOutputTruncated =
    "\n[Live output truncated; the final result retains a bounded head and tail.]\n";

// Receives a chunk of live output and the name of its stream. It runs on the
// reporting thread while the call's observer lock is held, so the chunks of
// one call arrive one at a time and in order even when a tool reports from
// several threads. It must not report to the same call again (that would
// deadlock). The views are valid only during the call.
using OutputFunc = std::function<void(std::string_view chunk, std::string_view stream)>;

// A context carrying a fresh observer for one call that forwards to `emit`.
platform::Context WithOutputObserver(const platform::Context& ctx, OutputFunc emit);

// Passes a piece of output to the call's observer; does nothing when the
// context has none. Bytes beyond the budget are dropped, and the first time
// that happens the truncation notice follows, once.
void ReportOutput(const platform::Context& ctx, std::string_view chunk, std::string_view stream);

// Passes on everything still held back, whatever its length.
void FlushOutputObserver(const platform::Context& ctx);

}  // namespace brevon::tools
