// The chat message shape the model gateway expects, built from a Request.
//
// The conversation keeps richer records than the wire carries: this decides
// per message what the model sees, and drops tool calls and tool results
// that lost their partner, so the gateway never gets a call without its
// result or a result without its call. Pure functions on plain values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/conversation/message.h"
#include "engine/model/wire/request.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::wire {

struct OutboundImage {
  std::string URL;  // "data:<mime>;base64,<data>"
  std::string Detail;
};

struct OutboundPart {
  std::string Type;  // "text" or "image_url"
  std::string Text;
  std::optional<OutboundImage> ImageURL;
};

struct OutboundFunction {
  std::string Name;
  std::string Arguments;  // the call's JSON arguments, sent as a JSON string
};

struct OutboundCall {
  std::string ID;
  std::string Type = "function";
  OutboundFunction Function;
};

// "content" is a plain string, a list of parts, a list of blocks in their
// stored JSON form, or null.
using OutboundContent =
    std::variant<std::monostate, std::string, std::vector<OutboundPart>, std::vector<conversation::Block>>;

struct Outbound {
  conversation::Role Role;
  OutboundContent Content;
  std::vector<OutboundCall> ToolCalls;
  std::string ToolCallID;
};

struct OutboundToolFunc {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON Schema, embedded as a JSON value
};

struct OutboundTool {
  std::string Type = "function";
  OutboundToolFunc Function;
};

// The request's system text (when not empty) and transcript as chat
// messages, unpaired calls and results removed.
std::vector<Outbound> Messages(const Request& req);
std::vector<OutboundTool> ToolDeclarations(const std::vector<ToolSchema>& tools);

// JSON forms, keys in field order. They fail only when embedded raw JSON (a
// block's arguments, a tool's parameters) is not valid JSON.
platform::Result<platform::json::Ordered> ToJson(const Outbound& m);
platform::Result<platform::json::Ordered> ToJson(const OutboundTool& t);

}  // namespace brevon::wire
