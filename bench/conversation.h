// A conversation of realistic events for the store's benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/conversation/event.h"
#include "engine/conversation/message.h"

namespace brevon::bench {

// A conversation of realistic events: prompts, answers with tool calls and
// tool results of a few KB each.
inline std::vector<conversation::Event> Conversation(size_t bytes) {
  std::vector<conversation::Event> events;
  size_t total = 0;
  for (int64_t seq = 0; total < bytes; ++seq) {
    conversation::Event e;
    e.Seq = seq;
    e.Surface = conversation::AppendOp();
    conversation::Message m;
    switch (seq % 3) {
      case 0:
        e.Type = std::string(conversation::kUserMessage);
        m.Role = "user";
        m.Content.push_back(
            conversation::Text("Please look at file " + std::to_string(seq) + " and fix the bug in it."));
        break;
      case 1:
        e.Type = std::string(conversation::kAssistantMessage);
        m.Role = "assistant";
        m.Content.push_back(conversation::Text("Reading the file first."));
        m.Content.push_back(
            conversation::ToolCall("call_" + std::to_string(seq), "read",
                                   R"({"path":"src/module_)" + std::to_string(seq) + R"(.cc","limit":400})"));
        break;
      default:
        e.Type = std::string(conversation::kToolResult);
        m.Role = "tool";
        std::string text;
        for (int i = 1; i <= 60; ++i)
          text += std::to_string(i) + "\t  int value_" + std::to_string(i) + " = compute(\"x\");\n";
        m.Content.push_back(conversation::ToolResult("call_" + std::to_string(seq - 1), text, false));
    }
    e.Payload = std::move(m);
    total += 200 + (seq % 3 == 2 ? 2600 : 0);
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace brevon::bench
