// A conversation's event log projected into the records the interface
// shows: messages with typed blocks, each turn's review on the assistant
// message it belongs to, and each file change right after the tool call
// that made it. Plain values; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/log.h"
#include "engine/history/review.h"
#include "platform/json/json.h"

namespace brevon::api {

// One typed block: "text", "tool", "diff", or the kinds the activity
// enrichment adds. Every field but Kind is written only when set.
struct BlockView {
  std::string Output;
  // A tool result's text is not copied out of the log: when Output is empty,
  // the output is SharedOutput, held alive by OutputHolder, the payload it
  // lies in. A long conversation's outputs are then held once, by the log.
  conversation::Payload OutputHolder;
  std::string_view SharedOutput;
  bool IsError = false;
  std::optional<int64_t> ExitCode;  // written whenever known, 0 included
  int64_t DurationMs = 0;
  std::string StartedAt;
  std::string FinishedAt;
  std::string Status;
  std::string SkillID;
  std::string Name;
  std::string At;
  std::string Kind;
  std::string ID;
  // Held apart, as the review below: few blocks have one, and it is large.
  std::shared_ptr<const history::ReviewDiff> Diff;
  std::string Text;
  std::string Tool;
  std::string Arguments;

  std::string_view OutputText() const { return Output.empty() ? SharedOutput : std::string_view(Output); }
  // Output and SharedOutput both set from `other`'s.
  void SetOutput(const BlockView& other) {
    Output = other.Output;
    OutputHolder = other.OutputHolder;
    SharedOutput = other.SharedOutput;
  }
};

struct ToolCallView {
  std::string ID;
  std::string Name;
  std::string Arguments;
};

struct MessageView {
  std::string Role;
  std::string Text;
  int64_t Seq = 0;
  std::vector<BlockView> Blocks;
  std::vector<ToolCallView> ToolCalls;
  std::vector<std::string> ToolResults;
  bool IsError = false;
  bool Steering = false;
  // Already made public. Held apart: few messages have one, and a review
  // is larger than the rest of the view.
  std::shared_ptr<const history::Review> Review;
};

platform::json::Ordered ToJson(const BlockView& b);
platform::json::Ordered ToJson(const MessageView& m);
// Appends what encoding ToJson(m) gives, byte for byte, without building the
// document: a long conversation's reply is written this way.
void AppendJson(std::string& out, const MessageView& m);

// The sentences that replace a turn's raw error before it is shown.
inline constexpr const char* kPublicPausedError =
    "Brevon AI paused this task because an account request limit was reached.";
inline constexpr const char* kPublicFailedError =
    "Brevon AI could not complete this task. Inspect its tool output and try again.";

// A copy whose non-empty error is replaced by the public sentence.
history::Review PublicReview(history::Review r);

// Adds what the recorded agent activity knows (outputs, states, timings,
// skill uses) to the projected messages.
using Enrichment = std::function<void(const conversation::Log& log, std::vector<MessageView>& messages)>;

// The surface messages of `log` other than system and tool messages, with
// the reviews of `reviews` (keyed by assistant event number, errors still
// raw) attached, diffs placed, the enrichment applied, and empty assistant
// messages dropped.
std::vector<MessageView> ProjectMessages(const conversation::Log& log,
                                         const std::map<int64_t, history::Review>& reviews,
                                         const Enrichment& enrich = nullptr);

// Turns that ended without an assistant message of their own (a refused or
// failed request, a stop before any answer) would leave only their prompt
// on screen. Each such turn that failed, stopped or paused gets an
// assistant entry with no text carrying its public review, after its
// prompt and the directions that followed it; the entry's seq is the
// prompt's. `reviews` are the conversation's, in turn order.
std::vector<MessageView> PlaceTurnOutcomes(std::vector<MessageView> messages,
                                           const std::vector<history::Review>& reviews);

// Places each review diff right after the tool block of the call that made
// it, or at the start of the reviewed message when there is none.
std::vector<MessageView> InlineReviewDiffs(std::vector<MessageView> messages);

}  // namespace brevon::api
