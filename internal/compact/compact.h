// Transcript compaction: the oldest run of surface nodes that can go while a
// recent tail stays is summarised, and the summary replaces the run on the
// surface. Events are never removed; only the surface changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/compact/estimate.h"
#include "internal/compact/policy.h"
#include "internal/session/log.h"
#include "internal/session/message.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::compact {

// Writes the summary of a run of messages. Called on the compacting turn's
// thread only.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual platform::Result<std::string> Summarize(const platform::Context& ctx,
                                                  const std::vector<session::Message>& messages,
                                                  int64_t max_tokens) = 0;
};

struct CompactionResult {
  bool Applied = false;
  session::Seq Start = 0;  // first and last event of the replaced run
  session::Seq End = 0;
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
  session::Seq Start = 0;
  session::Seq End = 0;
};

// Holds no mutable state after set-up; Compact may be called repeatedly from
// the thread that owns the log's turn.
class Operator {
 public:
  // Fills the policy's defaults and validates it.
  static platform::Result<Operator> New(Policy policy);

  void WithSummarizer(std::shared_ptr<Summarizer> summarizer) { summarizer_ = std::move(summarizer); }
  const Policy& policy() const { return policy_; }

  platform::Result<CompactionResult> Compact(const platform::Context& ctx, session::Log& log) const;

  // The oldest run that can go while a tail of at least Retain() tokens
  // stays; nothing when the surface offers none.
  std::optional<Range> SelectRange(const std::vector<session::Seq>& nodes,
                                   const std::vector<session::Message>& messages) const;

 private:
  explicit Operator(Policy p) : policy_(p) {}
  Policy policy_;
  std::shared_ptr<Summarizer> summarizer_;
};

inline constexpr const char* kNothingToCompact = "compact: nothing can be compacted safely";

}  // namespace brevon::compact
