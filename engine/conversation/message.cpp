/*
 * Builds the four kinds of content block and answers simple questions about a message by scanning
 * its blocks' type strings.
 */
#include "engine/conversation/message.h"

#include <algorithm>
#include <utility>

namespace brevon::conversation {

// One shared, constant value stands in for each block without image fields, so reading them
// allocates nothing.
const ImageFields& detail::ImageBox::Empty() {
  static const ImageFields empty;
  return empty;
}

bool Message::HasImage() const {
  return std::ranges::any_of(Content, [](const Block& b) { return b.Type == "image"; });
}

std::vector<Block> Message::ToolCalls() const {
  std::vector<Block> calls;
  for (const Block& b : Content) {
    if (b.Type == "tool_call") calls.push_back(b);
  }
  return calls;
}

Block Text(std::string text) {
  Block b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

Block ToolCall(std::string call_id, std::string name, std::string arguments) {
  Block b;
  b.Type = "tool_call";
  b.CallID = std::move(call_id);
  b.Name = std::move(name);
  // The JSON encoder leaves out empty arguments, so without this a call with no arguments would be
  // written without the key.
  b.Arguments = arguments.empty() ? std::string("{}") : std::move(arguments);
  return b;
}

Block ToolResult(std::string call_id, std::string text, bool is_error) {
  Block b;
  b.Type = "tool_result";
  b.CallID = std::move(call_id);
  b.Text = std::move(text);
  b.IsError = is_error;
  return b;
}

Block Image(std::string mime_type, std::string digest, std::string data) {
  Block b;
  b.Type = "image";
  // Allocates the image fields on first use; the reference stays valid while they are filled in.
  ImageFields& img = b.EditImage();
  img.MimeType = std::move(mime_type);
  img.Digest = std::move(digest);
  img.Data = std::move(data);
  return b;
}

}  // namespace brevon::conversation
