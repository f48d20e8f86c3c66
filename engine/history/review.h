// The per-turn review record and a branch's origin record, with their JSON
// forms (the review's keys are camelCase, the origin's snake_case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::history {

// The pause a quota error leaves in a review; every key is left out when
// empty or false.
struct QuotaPause {
  std::string Reason;    // "request_limit" or "temporary_rate_limit"
  std::string Window;    // as the gateway reported it
  std::string ResetsAt;  // as the gateway reported it
  bool TeamMode = false;
  bool TeamExecute = false;

  friend bool operator==(const QuotaPause&, const QuotaPause&) = default;
};

struct ReviewVerification {
  std::string Status;  // "not_run", "passed", "failed"; always written
  std::string Output;

  friend bool operator==(const ReviewVerification&, const ReviewVerification&) = default;
};

struct ReviewSummary {
  int64_t Steps = 0;
  int64_t ToolCalls = 0;
  int64_t FilesChanged = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  // The answer's tokens over every step; written only when known, so that
  // records of earlier versions read the same.
  int64_t OutputTokens = 0;

  friend bool operator==(const ReviewSummary&, const ReviewSummary&) = default;
};

struct ReviewTool {
  std::string CallID;
  std::string Name;
  // The call's arguments as text, not as a JSON value.
  std::string Arguments;
  std::string Output;
  bool IsError = false;

  friend bool operator==(const ReviewTool&, const ReviewTool&) = default;
};

struct ReviewDiffLine {
  std::string Kind;  // "same", "add", "del", "gap"
  std::string Text;

  friend bool operator==(const ReviewDiffLine&, const ReviewDiffLine&) = default;
};

struct ReviewDiff {
  std::string CallID;
  std::string Target;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::vector<ReviewDiffLine> Lines;
  // The team task whose worker made the change in its own worktree; empty
  // for a change to the project.
  std::string Worktree;

  friend bool operator==(const ReviewDiff&, const ReviewDiff&) = default;
};

// One line of a review log: one turn, as it started or as it ended.
struct Review {
  std::optional<QuotaPause> Pause;
  // "review-" and the Unix nanoseconds at which the turn started.
  std::string TurnID;
  // The last assistant message the turn recorded; -1 when none (and while
  // the turn runs).
  int64_t AssistantSeq = 0;
  // "running", "completed", "failed", "interrupted", "paused", "resumed".
  std::string Status;
  bool Stopped = false;
  bool Recoverable = false;
  std::string Error;
  std::vector<std::string> Warnings;
  ReviewVerification Verification;
  ReviewSummary Summary;
  std::vector<ReviewTool> Tools;
  std::vector<ReviewDiff> Diffs;

  friend bool operator==(const Review&, const Review&) = default;
};

// A branch's origin.
struct Origin {
  std::string SessionID;
  // The last copied event (the boundary, possibly before the one asked for).
  int64_t AtSeq = 0;
  // RFC 3339, UTC, whole seconds, "Z".
  std::string At;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The pause as a review and a turn's result write it.
platform::json::Ordered ToJson(const QuotaPause& p);
platform::json::Ordered ToJson(const Review& r);
platform::json::Ordered ToJson(const ReviewDiff& d);
// Reading: unknown keys ignored, null leaves the zero value, keys
// matched case-insensitively, a wrong JSON type is an error.
platform::Result<Review> ReviewFromJson(const platform::json::Value& v);

platform::json::Ordered ToJson(const Origin& o);
platform::Result<Origin> OriginFromJson(const platform::json::Value& v);

}  // namespace brevon::history
