#include "desktop/conversations/activity_blocks.h"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/conversation/event.h"
#include "desktop/activity/activity_event.h"
#include "desktop/conversations/pieces.h"

namespace brevon::conversations {

namespace json = platform::json;
using activity::ActivityEventFromPayload;
using activity::ActivityInt;
using activity::ActivityString;
using activity::BoundedActivityString;
using activity::kActivityStringLimit;

namespace {

// Messages completed as one piece of work.
constexpr size_t kApplyPerPiece = 1024;

// Where one tool call sits: the assistant message's event number and the
// call id, which lies in the log's message.
struct Anchor {
  int64_t seq;
  std::string_view id;
  bool operator==(const Anchor&) const = default;
};

struct AnchorHash {
  size_t operator()(const Anchor& a) const {
    return std::hash<std::string_view>{}(a.id) ^ (std::hash<int64_t>{}(a.seq) * 0x9e3779b97f4a7c15ULL);
  }
};

// What is known of one call until it is copied into its blocks: the fields
// of a tool block that the activity sets, and no others, since a long
// conversation has one per call.
struct CallState {
  int64_t Seq = 0;  // the assistant message that made the call
  ViewText Output;
  conversation::Payload OutputHolder;
  std::string_view SharedOutput;
  bool IsError = false;
  std::optional<int64_t> ExitCode;
  int64_t DurationMs = 0;
  ViewText StartedAt;
  ViewText FinishedAt;
  ViewText Status;

  std::string_view OutputText() const { return Output.empty() ? SharedOutput : Output.view(); }
  void SetOwnOutput(const std::string& output) {
    Output = output;
    OutputHolder = {};
    SharedOutput = {};
  }
};

// Call ids to positions in one flat table, open addressed: a long
// conversation has tens of thousands of calls, and a table of nodes made one
// allocation per call and a pointer to follow per lookup.
class IdIndex {
 public:
  explicit IdIndex(size_t expected) { Rehash(std::bit_ceil(std::max<size_t>(16, expected * 2))); }

  // The position kept for `id`, or null.
  size_t* Find(std::string_view id) {
    Slot& slot = SlotOf(id);
    return slot.pos == kEmpty ? nullptr : &slot.pos;
  }
  // The position kept for `id` and false, or `pos` kept for it and true.
  std::pair<size_t*, bool> TryEmplace(std::string_view id, size_t pos) {
    if (2 * (used_ + 1) > slots_.size()) Rehash(slots_.size() * 2);
    Slot& slot = SlotOf(id);
    if (slot.pos != kEmpty) return {&slot.pos, false};
    slot = Slot{id, pos};
    ++used_;
    return {&slot.pos, true};
  }

 private:
  static constexpr size_t kEmpty = static_cast<size_t>(-1);
  struct Slot {
    std::string_view id;
    size_t pos = kEmpty;
  };

  Slot& SlotOf(std::string_view id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(id)&mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.pos == kEmpty || slot.id == id) return slot;
    }
  }
  void Rehash(size_t size) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    for (const Slot& slot : old) {
      if (slot.pos != kEmpty) SlotOf(slot.id) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The calls in the order they were made, found by call id: one table entry
// of a few words per call. An id is normally made once; where it is made
// again by a later message, the earlier call is found by its anchor.
class Calls {
 public:
  explicit Calls(size_t expected) : latest_(expected) { states_.reserve(expected); }

  // A call made by message `seq`; the same id made again by the same
  // message starts over.
  CallState& Made(int64_t seq, std::string_view id) {
    auto [pos, fresh] = latest_.TryEmplace(id, states_.size());
    if (!fresh) {
      if (states_[*pos].Seq == seq) return states_[*pos] = Fresh(seq);
      earlier_.emplace(Anchor{states_[*pos].Seq, id}, *pos);
      *pos = states_.size();
    }
    return states_.emplace_back(Fresh(seq));
  }
  // The latest call with this id, or null.
  CallState* Latest(std::string_view id) {
    size_t* pos = latest_.Find(id);
    return pos == nullptr ? nullptr : &states_[*pos];
  }
  // The call with this id made by message `seq`, or null.
  CallState* At(int64_t seq, std::string_view id) {
    CallState* latest = Latest(id);
    if (!latest || latest->Seq == seq) return latest;
    auto it = earlier_.find(Anchor{seq, id});
    return it == earlier_.end() ? nullptr : &states_[it->second];
  }

 private:
  static CallState Fresh(int64_t seq) {
    CallState s;
    s.Seq = seq;
    return s;
  }

  std::vector<CallState> states_;
  IdIndex latest_;
  std::unordered_map<Anchor, size_t, AnchorHash> earlier_;
};

}  // namespace

struct ActivityCalls::Tables {
  explicit Tables(size_t expected_calls) : calls(expected_calls) {}
  Calls calls;
  std::map<int64_t, std::vector<BlockView>> skills;
};

ActivityCalls::ActivityCalls(ActivityCalls&&) noexcept = default;
ActivityCalls& ActivityCalls::operator=(ActivityCalls&&) noexcept = default;
ActivityCalls::~ActivityCalls() = default;

ActivityCalls::ActivityCalls(const conversation::Log& log, size_t expected_calls)
    : tables_(std::make_unique<Tables>(expected_calls)) {
  // Hashed: a long conversation has tens of thousands of calls, and they
  // are only ever looked up. The keys are the call ids where they lie in the
  // log, which outlives this.
  Calls& calls = tables_->calls;
  auto& skills = tables_->skills;
  // The events are visited in place and their messages read where they
  // are: a long conversation is neither copied whole nor message by message.
  log.ForEachEvent([&](const conversation::Event& ev) {
    if (const conversation::Message* msg = ev.Payload.message()) {
      if (msg->Role == conversation::kRoleAssistant) {
        for (const auto& b : msg->Content) {
          if (b.Type != "tool_call") continue;
          calls.Made(ev.Seq, b.CallID).Status = ViewText::Borrowed("stopped");
        }
      } else if (msg->Role == conversation::kRoleTool) {
        for (const auto& b : msg->Content) {
          if (b.Type != "tool_result") continue;
          CallState* found = calls.Latest(b.CallID);
          if (!found) continue;
          CallState& state = *found;
          if (!state.FinishedAt.empty()) continue;
          if (b.Text.size() <= kActivityStringLimit) {
            state.Output = {};
            state.OutputHolder = ev.Payload;
            state.SharedOutput = b.Text;
          } else {
            state.SetOwnOutput(BoundedActivityString(b.Text));
          }
          state.IsError = b.IsError;
          state.Status = ViewText::Borrowed(b.IsError ? "failed" : "done");
        }
      }
      return;
    }
    if (ev.Type != conversation::kActivity) return;
    auto rec = ActivityEventFromPayload(ev.Payload);
    if (!rec || rec->ParentAgentID) return;
    CallState* found = calls.Latest(ActivityString(rec->Data, "callId"));
    if (!found) return;
    CallState& state = *found;
    const json::Value& d = rec->Data;
    if (rec->Type == "agent/toolStart") {
      state.StartedAt = rec->At;
      state.Status = ViewText::Borrowed("stopped");
    } else if (rec->Type == "agent/toolOutput") {
      state.SetOwnOutput(BoundedActivityString(std::string(state.OutputText()) + ActivityString(d, "chunk")));
    } else if (rec->Type == "agent/toolResult") {
      state.SetOwnOutput(ActivityString(d, "output"));
      auto is_error = d.find("isError");
      state.IsError = is_error != d.end() && is_error->is_boolean() && is_error->get<bool>();
      state.DurationMs = ActivityInt(d, "durationMs");
      state.FinishedAt = rec->At;
      state.Status = ViewText::Borrowed(state.IsError ? "failed" : "done");
      if (d.contains("exitCode")) state.ExitCode = ActivityInt(d, "exitCode");
    } else if (rec->Type == "skill/invoked") {
      BlockView skill;
      skill.Kind = ViewText::Borrowed("skill");
      skill.ID = rec->ID;
      skill.SkillID = ActivityString(d, "id");
      skill.Name = ActivityString(d, "name");
      skill.At = rec->At;
      skills[state.Seq].push_back(std::move(skill));
    }
  });
}

void ActivityCalls::Apply(std::vector<MessageView>& messages) {
  Calls& calls = tables_->calls;
  const auto& skills = tables_->skills;
  auto fill = [](BlockView& block, const auto& s) {
    block.IsError = s.IsError;
    block.ExitCode = s.ExitCode;
    block.DurationMs = s.DurationMs;
    block.StartedAt = s.StartedAt;
    block.FinishedAt = s.FinishedAt;
    block.Status = s.Status;
  };
  // A long conversation's messages are completed a piece at a time by
  // several threads: the tables are only read, and each call's state
  // belongs to the one message that made it.
  ForEachPiece((messages.size() + kApplyPerPiece - 1) / kApplyPerPiece, [&](size_t piece) {
    const size_t end = std::min(messages.size(), (piece + 1) * kApplyPerPiece);
    // A call's output moves into its block rather than being copied, and a
    // tool result's text is only referred to: a long conversation's outputs
    // are then held once, by the log. Another block of the same call in the
    // same message copies it from the first.
    // A message has a few calls: the ones given are searched in a list.
    std::vector<const BlockView*> given;
    for (size_t i = piece * kApplyPerPiece; i < end; ++i) {
      MessageView& view = messages[i];
      given.clear();
      for (auto& block : view.Blocks) {
        if (block.Kind != "tool") continue;
        auto g = std::ranges::find_if(given, [&](const BlockView* b) { return b->ID == block.ID; });
        if (g != given.end()) {
          block.SetOutput(**g);
          fill(block, **g);
          continue;
        }
        CallState* state = calls.At(view.Seq, block.ID);
        if (!state) continue;
        block.Output = std::move(state->Output);
        block.OutputHolder = std::move(state->OutputHolder);
        block.SharedOutput = state->SharedOutput;
        fill(block, *state);
        given.push_back(&block);
      }
      if (auto it = skills.find(view.Seq); it != skills.end()) {
        for (const auto& skill : it->second) view.Blocks.push_back(skill);
      }
    }
  });
}

void EnrichActivityBlocks(const conversation::Log& log, std::vector<MessageView>& messages) {
  // Sized once for the calls on the surface, which are most of them: growing
  // a table of tens of thousands rehashes it again and again.
  size_t shown_calls = 0;
  for (const auto& view : messages) shown_calls += view.ToolCalls.size();
  ActivityCalls(log, shown_calls).Apply(messages);
}

ActivityReading::ActivityReading(const conversation::Log& log) : log_(log) {
  helper_.Run([this] { Read(); });
}

ActivityReading::~ActivityReading() = default;

void ActivityReading::Read() {
  if (claimed_.exchange(true)) return;
  // A conversation's calls are at most one per two events (the call and its
  // result), most often fewer: a table sized for a quarter grows at most once.
  ActivityCalls calls(log_, static_cast<size_t>(std::max<int64_t>(0, log_.Len() / 4)));
  {
    std::scoped_lock lock(mu_);
    calls_ = std::move(calls);
    done_ = true;
  }
  done_cv_.notify_all();
}

ActivityCalls ActivityReading::Take() {
  Read();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_; });
  return std::move(*calls_);
}

}  // namespace brevon::conversations
