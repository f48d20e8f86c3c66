// The system prompt: rendered from named, ordered sections and kept as the
// first node of the conversation's surface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/log.h"
#include "engine/model/wire/request.h"
#include "platform/error.h"

namespace brevon::prompt {

// A named piece of the system prompt. Smaller orders come first; equal
// orders are broken by name in byte order. Empty text contributes nothing.
struct Section {
  std::string Name{};
  int Order = 0;
  std::string Text{};

  friend bool operator==(const Section&, const Section&) = default;
};

// The agent's prompt assembly settings. Held by value; the agent replaces it
// as a whole.
struct Config {
  // Copied into the request ("gateway" for the turn runner).
  std::string Provider{};
  std::string Model{};
  // In the order the model is to see them (see CanonicalizeTools).
  std::vector<wire::ToolSchema> Tools{};
  // Rendered as "quarnel:identity" at order -1000.
  std::string Identity{};
  // Rendered as "deployment:persona-prefix" at order 0.
  std::string PersonaPrefix{};
  // In any order.
  std::vector<Section> Guidance{};
  // Rendered as "deployment:persona-suffix" at order 10200.
  std::string PersonaSuffix{};
  std::string ReasoningEffort{};
  int64_t MaxTokens = 0;
  std::string WebSearch{};
  // The turn loop overwrites it with the remaining budget before each step.
  int64_t WebSearchUses = 0;
};

// The system prompt text: the sections' non-empty texts in order, joined by
// a blank line. No text is trimmed.
std::string RenderSystem(const Config& config);

// Makes the log's first surface node a "system" message with one text block
// equal to `text`, appending an event only when something changes: a
// replacement of node 0 when a different system message is there, an
// append on an empty surface. Fails with "assemble: surface node 0 is not a
// system message" when the surface starts with anything else; errors of the
// log's Append are returned as they are.
platform::Status SyncSystem(conversation::Log& log, std::string_view text);

}  // namespace brevon::prompt
