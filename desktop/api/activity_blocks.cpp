/*
 * Adds run details to the tool blocks of a conversation's messages: output, status, times and exit
 * code, plus blocks for invoked skills. One pass over the log gathers the state of each call under
 * its message number and call id; a second pass over the views hands that state out. Order matters
 * in the first pass, because a result or activity event whose call hasn't been seen yet is
 * ignored.
 */
#include "desktop/api/activity_blocks.h"

#include <map>
#include <string>
#include <utility>

#include "engine/conversation/event.h"
#include "desktop/api/activity_event.h"

namespace brevon::api {

namespace json = platform::json;

namespace {

// Where one tool call sits: the assistant message's event number and the
// call id.
using Anchor = std::pair<int64_t, std::string>;

}  // namespace

void EnrichActivityBlocks(const conversation::Log& log, std::vector<MessageView>& messages) {
  std::map<std::string, Anchor> anchors;
  std::map<Anchor, BlockView> calls;
  std::map<int64_t, std::vector<BlockView>> skills;

  // The events are visited in place and their messages read where they
  // are: a long conversation is neither copied whole nor message by message.
  log.ForEachEvent([&](const conversation::Event& ev) {
    if (const conversation::Message* msg = ev.Payload.message()) {
      if (msg->Role == conversation::kRoleAssistant) {
        for (const auto& b : msg->Content) {
          if (b.Type != "tool_call") continue;
          Anchor a{ev.Seq, b.CallID};
          // A call id used again points to its latest message from here on, so later results go to
          // that call and the earlier one keeps what it had.
          anchors[b.CallID] = a;
          BlockView state;
          // A call for which no result ever arrives keeps this status.
          state.Status = "stopped";
          calls[a] = std::move(state);
        }
      } else if (msg->Role == conversation::kRoleTool) {
        for (const auto& b : msg->Content) {
          if (b.Type != "tool_result") continue;
          auto a = anchors.find(b.CallID);
          if (a == anchors.end()) continue;
          BlockView& state = calls[a->second];
          // A finish time is set only by a recorded tool result, whose details then win over the
          // tool message. In the other order, the recorded result overwrites what the message
          // gave.
          if (!state.FinishedAt.empty()) continue;
          state.Output = BoundedActivityString(b.Text);
          state.IsError = b.IsError;
          state.Status = b.IsError ? "failed" : "done";
        }
      }
      return;
    }
    if (ev.Type != conversation::kActivity) return;
    auto payload = ev.Payload.ToJson();
    if (!payload) return;
    auto rec = ActivityEventFromJson(json::Value(*payload));
    // Events with a parent agent come from sub-agents, whose calls aren't matched to these
    // messages.
    if (!rec || rec->ParentAgentID) return;
    auto a = anchors.find(ActivityString(rec->Data, "callId"));
    if (a == anchors.end()) return;
    BlockView& state = calls[a->second];
    const json::Value& d = rec->Data;
    if (rec->Type == "agent/toolStart") {
      state.StartedAt = rec->At;
      state.Status = "stopped";
    } else if (rec->Type == "agent/toolOutput") {
      // The limit is applied again after each chunk, not once at the end. The final result below
      // replaces the collected chunks.
      state.Output = BoundedActivityString(state.Output + ActivityString(d, "chunk"));
    } else if (rec->Type == "agent/toolResult") {
      state.Output = ActivityString(d, "output");
      auto is_error = d.find("isError");
      // A missing or non-boolean flag counts as no error.
      state.IsError = is_error != d.end() && is_error->is_boolean() && is_error->get<bool>();
      state.DurationMs = ActivityInt(d, "durationMs");
      state.FinishedAt = rec->At;
      state.Status = state.IsError ? "failed" : "done";
      // Set only when the key is present, so a call without an exit code stays distinct from one
      // that exited with 0.
      if (d.contains("exitCode")) state.ExitCode = ActivityInt(d, "exitCode");
    } else if (rec->Type == "skill/invoked") {
      BlockView skill;
      skill.Kind = "skill";
      skill.ID = rec->ID;
      skill.SkillID = ActivityString(d, "id");
      skill.Name = ActivityString(d, "name");
      skill.At = rec->At;
      // Filed under the message number alone, since the skill becomes a block of its own beside
      // the call's.
      skills[a->second.first].push_back(std::move(skill));
    }
  });

  // A call's output moves into its block rather than being copied: a long
  // conversation's outputs are then held once. Another block of the same
  // call in the same message copies it from the first.
  std::map<Anchor, const BlockView*> given;
  // Leaves out the output, which each caller moves or copies itself.
  auto fill = [](BlockView& block, const BlockView& s) {
    block.IsError = s.IsError;
    block.ExitCode = s.ExitCode;
    block.DurationMs = s.DurationMs;
    block.StartedAt = s.StartedAt;
    block.FinishedAt = s.FinishedAt;
    block.Status = s.Status;
  };
  for (auto& view : messages) {
    // The stored pointers lead into this view's blocks and hold only while its vector doesn't
    // grow, so they are dropped for each view.
    given.clear();
    for (auto& block : view.Blocks) {
      if (block.Kind != "tool") continue;
      Anchor key{view.Seq, block.ID};
      if (auto g = given.find(key); g != given.end()) {
        block.Output = g->second->Output;
        fill(block, *g->second);
        continue;
      }
      auto it = calls.find(key);
      if (it == calls.end()) continue;
      // Moving empties only the output; the other fields are still there for `fill`.
      block.Output = std::move(it->second.Output);
      fill(block, it->second);
      given.emplace(std::move(key), &block);
    }
    // Skills are appended after the block loop, because growing the vector earlier would break the
    // loop and the pointers in `given`.
    if (auto it = skills.find(view.Seq); it != skills.end()) {
      for (const auto& skill : it->second) view.Blocks.push_back(skill);
    }
  }
}

}  // namespace brevon::api
