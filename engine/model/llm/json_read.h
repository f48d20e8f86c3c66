// Typed reading of the gateway's fixed reply records with the platform's
// record rules (platform/json/fields.h): unknown keys ignored, null leaves the zero value, keys matched
// case-insensitively with an exact match winning, a wrong JSON type fails.
// Internal to the llm package.
#pragma once

#include <string>
#include <vector>

#include "engine/model/llm/http_provider.h"
#include "platform/json/json.h"

namespace brevon::llm::detail {

struct ToolCallIn {
  int64_t index = 0;  // stream fragments only
  std::string id;
  std::string name;
  std::string arguments;
};

// Pointers point into the decoded document, which must outlive this.
struct ChoiceIn {
  const platform::json::Value* message = nullptr;  // present and not null
  const platform::json::Value* content = nullptr;  // of the message
  std::vector<ToolCallIn> tool_calls;              // of the message
  std::string finish_reason;
  // Stream frames: the delta's fields.
  std::string delta_content;
  std::string delta_reasoning;
  std::string delta_reasoning_content;
  std::vector<ToolCallIn> delta_tool_calls;
};

struct ChatIn {
  const platform::json::Value* error = nullptr;  // present (null included)
  std::vector<ChoiceIn> choices;
  const platform::json::Value* usage = nullptr;  // present and not null
};

platform::Status DecodeChat(const platform::json::Value& doc, ChatIn& out);
platform::Status DecodeModelList(const platform::json::Value& doc, std::vector<ModelCard>& out);
platform::Status DecodeDecision(const platform::json::Value& doc, DecisionResponse& out);

}  // namespace brevon::llm::detail
