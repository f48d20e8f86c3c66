// One model call as the engine hands it to a provider, independent of how
// the model is reached. Plain values; a provider never changes a Request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/conversation/message.h"
#include "engine/model/wire/message_list.h"

namespace brevon::wire {

// One tool as the model sees it.
struct ToolSchema {
  std::string Name;
  std::string Description;
  // The JSON Schema object of the tool's arguments, raw bytes kept as given.
  std::string Parameters;
  // Copied from the tool's definition; never sent to the gateway.
  bool DeferLoad = false;

  friend bool operator==(const ToolSchema&, const ToolSchema&) = default;
};

struct Request {
  // The provider the request is meant for ("gateway"); the client ignores it.
  std::string Provider;
  // Empty: the client's configured default model.
  std::string Model;
  // In the order the model is to see them.
  std::vector<ToolSchema> Tools;
  // Empty: no system message.
  std::string System;
  // The transcript after the system prompt, oldest first.
  MessageList Messages;
  // Empty, "default" and "auto" ask for no explicit level.
  std::string ReasoningEffort;
  // Passed to the gateway unchanged; empty: none sent.
  std::string WebSearch;
  // 0: none sent.
  int64_t WebSearchUses = 0;
  // 0: no limit sent.
  int64_t MaxTokens = 0;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace brevon::wire
