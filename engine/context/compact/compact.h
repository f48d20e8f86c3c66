// Transcript compaction: the oldest run of surface nodes that can go while a
// recent tail stays is summarised, and the summary replaces the run on the
// surface. Events are never removed; only the surface changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/context/compact/estimate.h"
#include "engine/context/compact/policy.h"
#include "engine/conversation/log.h"
#include "engine/conversation/message.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::compact {

// Writes the summary of a run of messages. Called on the compacting turn's
// thread only.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual platform::Result<std::string> Summarize(const platform::Context& ctx,
                                                  const std::vector<conversation::Message>& messages,
                                                  int64_t max_tokens) = 0;
};

struct CompactionResult {
  bool Applied = false;
  conversation::Seq Start = 0;  // first and last event of the replaced run
  conversation::Seq End = 0;
  int64_t Replaced = 0;        // surface nodes in the run
  int64_t ShadowedTokens = 0;  // estimate of the run
  int64_t SavedTokens = 0;     // ShadowedTokens − the summary message's estimate
  std::string Summary;         // as the summariser returned it
};

// The run chosen for compaction: surface positions [first, last] and their
// event numbers.
struct Range {
  size_t First = 0;
  size_t Last = 0;
  conversation::Seq Start = 0;
  conversation::Seq End = 0;
};

// Holds no mutable state after set-up; Compact may be called repeatedly from
// the thread that owns the log's turn.
class Operator {
 public:
  // Fills the policy's defaults and validates it.
  static platform::Result<Operator> New(Policy policy);

  void WithSummarizer(std::shared_ptr<Summarizer> summarizer) { summarizer_ = std::move(summarizer); }
  const Policy& policy() const { return policy_; }

  platform::Result<CompactionResult> Compact(const platform::Context& ctx, conversation::Log& log) const;

  // The oldest run that can go while a tail of at least Retain() tokens
  // stays; nothing when the surface offers none.
  std::optional<Range> SelectRange(const std::vector<conversation::Seq>& nodes,
                                   const std::vector<conversation::Message>& messages) const;

 private:
  explicit Operator(Policy p) : policy_(p) {}
  Policy policy_;
  std::shared_ptr<Summarizer> summarizer_;
};

// Callers match this text byte for byte, the odd space in "c an" included.
inline constexpr const char* kNothingToCompact = "compact: nothing c an be compacted safely";

}  // namespace brevon::compact
