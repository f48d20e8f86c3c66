// Chat messages and their content blocks, shared by the whole engine, the
// tools and the wire encoding.
//
// Plain values without locks. Once a message has been appended to a Log it
// is shared by every reader and must not be changed; copy it to edit it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brevon::conversation {

// A message's author: "system", "user", "assistant" or "tool".
using Role = std::string;

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// One piece of message content. Which fields a kind uses:
//   "text":        Text
//   "image":       MimeType, Digest, Data, Detail
//   "tool_call":   CallID, Name, Arguments
//   "tool_result": CallID, Text, IsError
// Every other field stays empty.
struct Block {
  std::string Type;
  std::string Text;
  std::string CallID;
  std::string Name;
  // Raw JSON bytes, kept byte for byte in memory; must be valid JSON to be
  // written out (see message_json.h).
  std::string Arguments;
  bool IsError = false;
  std::string MimeType;
  // Lower-case hexadecimal SHA-256 of the image bytes.
  std::string Digest;
  // The image bytes in standard base64.
  std::string Data;
  std::string Detail;

  bool IsText() const { return Type == "text"; }

  friend bool operator==(const Block&, const Block&) = default;
};

struct Message {
  conversation::Role Role;
  std::vector<Block> Content;
  // Where the message came from: "user", "runner", "compaction",
  // "approval_request" or "tool:<name>"; empty when unknown.
  std::string Source;
  // A user message that arrived while a turn ran.
  bool Steering = false;

  bool HasImage() const;
  // The "tool_call" blocks in content order.
  std::vector<Block> ToolCalls() const;

  friend bool operator==(const Message&, const Message&) = default;
};

Block Text(std::string text);
// Empty arguments become "{}"; anything else is kept byte for byte.
Block ToolCall(std::string call_id, std::string name, std::string arguments);
Block ToolResult(std::string call_id, std::string text, bool is_error);
// The caller computes the digest and the base64 data; Detail stays empty.
Block Image(std::string mime_type, std::string digest, std::string data);

}  // namespace brevon::conversation
