// A conversation's event log projected into the records the interface
// shows: messages with typed blocks, each turn's review on the assistant
// message it belongs to, and each file change right after the tool call
// that made it. Plain values; no locks.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/conversation/log.h"
#include "engine/history/review.h"
#include "platform/json/json.h"

namespace brevon::conversations {

// A text of a view: either borrowed from the log's message that the view's
// Source holds (or from a literal), or its own. A long conversation's texts
// are then held once, by the log, rather than copied into the views and
// again into their blocks; and a view, which has many texts mostly empty,
// stays small: a pointer and a size.
class ViewText {
 public:
  ViewText() = default;
  ViewText(std::string_view own, bool borrowed) {
    if (borrowed) {
      data_ = own.data();
      size_ = own.size();
    } else {
      Own(own);
    }
  }
  ViewText(const std::string& own) { Own(own); }  // NOLINT(google-explicit-constructor)
  ViewText(const char* own) { Own(own); }         // NOLINT(google-explicit-constructor)
  // Valid as long as what `text` lies in: the view's Source, the log, or a
  // literal.
  static ViewText Borrowed(std::string_view text) { return ViewText(text, true); }

  ViewText(const ViewText& other) : ViewText(other.view(), !other.owned_) {}
  ViewText(ViewText&& other) noexcept : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.owned_ = false;
  }
  ViewText& operator=(ViewText other) noexcept {
    std::swap(data_, other.data_);
    const size_t size = size_;
    const bool owned = owned_;
    size_ = other.size_;
    owned_ = other.owned_;
    other.size_ = size;
    other.owned_ = owned;
    return *this;
  }
  ~ViewText() {
    if (owned_) delete[] data_;
  }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::string str() const { return std::string(view()); }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

  friend bool operator==(const ViewText& a, std::string_view b) { return a.view() == b; }
  friend std::string operator+(const ViewText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const ViewText& b) { return std::string(a).append(b.view()); }
  friend std::ostream& operator<<(std::ostream& os, const ViewText& t) { return os << t.view(); }

 private:
  void Own(std::string_view text) {
    if (text.empty()) return;
    char* copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    data_ = copy;
    size_ = text.size();
    owned_ = true;
  }

  const char* data_ = nullptr;
  size_t size_ : 63 = 0;
  bool owned_ : 1 = false;
};
static_assert(sizeof(ViewText) == sizeof(std::string_view));

// One typed block: "text", "tool", "diff", or the kinds the activity
// enrichment adds. Every field but Kind is written only when set.
struct BlockView {
  ViewText Output;
  // A tool result's text is not copied out of the log: when Output is empty,
  // the output is SharedOutput, held alive by OutputHolder, the payload it
  // lies in. A long conversation's outputs are then held once, by the log.
  conversation::Payload OutputHolder;
  std::string_view SharedOutput;
  bool IsError = false;
  std::optional<int64_t> ExitCode;  // written whenever known, 0 included
  int64_t DurationMs = 0;
  ViewText StartedAt;
  ViewText FinishedAt;
  ViewText Status;
  ViewText SkillID;
  ViewText Name;
  ViewText At;
  ViewText Kind;
  // ID, Text, Tool and Arguments may be borrowed from the Source of the
  // message view the block belongs to.
  ViewText ID;
  // Held apart, as the review below: few blocks have one, and it is large.
  std::shared_ptr<const history::ReviewDiff> Diff;
  ViewText Text;
  ViewText Tool;
  ViewText Arguments;

  std::string_view OutputText() const { return Output.empty() ? SharedOutput : Output.view(); }
  // Output and SharedOutput both set from `other`'s.
  void SetOutput(const BlockView& other) {
    Output = other.Output;
    OutputHolder = other.OutputHolder;
    SharedOutput = other.SharedOutput;
  }
};

struct ToolCallView {
  ViewText ID;
  ViewText Name;
  ViewText Arguments;
};

struct MessageView {
  std::string Role;
  ViewText Text;
  int64_t Seq = 0;
  std::vector<BlockView> Blocks;
  std::vector<ToolCallView> ToolCalls;
  std::vector<ViewText> ToolResults;
  bool IsError = false;
  bool Steering = false;
  // The model server failed for good while this answer streamed.
  bool CutOff = false;
  // Already made public. Held apart: few messages have one, and a review
  // is larger than the rest of the view.
  std::shared_ptr<const history::Review> Review;
  // The log's message the borrowed texts of this view and its blocks lie in;
  // empty when every text is the view's own.
  conversation::Payload Source;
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
// prompt's. `reviews` are the conversation's, in turn order; of a review
// that has its assistant message (AssistantSeq >= 0) only that number is
// read, so its other fields may already have been moved out.
std::vector<MessageView> PlaceTurnOutcomes(std::vector<MessageView> messages,
                                           const std::vector<history::Review>& reviews);

// Places each review diff right after the tool block of the call that made
// it, or at the start of the reviewed message when there is none.
std::vector<MessageView> InlineReviewDiffs(std::vector<MessageView> messages);

}  // namespace brevon::conversations
