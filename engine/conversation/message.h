// Chat messages and their content blocks, shared by the whole engine, the
// tools and the wire encoding.
//
// Plain values without locks. Once a message has been appended to a Log it
// is shared by every reader and must not be changed; copy it to edit it.
#pragma once

#include <memory>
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

// The fields only an image block uses.
struct ImageFields {
  std::string MimeType;
  // Lower-case hexadecimal SHA-256 of the image bytes.
  std::string Digest;
  // The image bytes in standard base64.
  std::string Data;
  std::string Detail;

  friend bool operator==(const ImageFields&, const ImageFields&) = default;
};

namespace detail {

// Holds a block's image fields apart and copies them with it. Few blocks
// carry an image, and a long conversation holds millions of blocks, so the
// block keeps one pointer (null while every image field is empty) instead of
// four strings.
class ImageBox {
 public:
  ImageBox() = default;
  ImageBox(const ImageBox& o) : p_(o.p_ ? std::make_unique<ImageFields>(*o.p_) : nullptr) {}
  ImageBox(ImageBox&&) noexcept = default;
  ImageBox& operator=(const ImageBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<ImageFields>(*o.p_) : nullptr;
    return *this;
  }
  ImageBox& operator=(ImageBox&&) noexcept = default;
  ~ImageBox() = default;

  const ImageFields& get() const { return p_ ? *p_ : Empty(); }
  ImageFields& Edit() {
    if (!p_) p_ = std::make_unique<ImageFields>();
    return *p_;
  }

  // Unset and all-empty fields are the same value.
  friend bool operator==(const ImageBox& a, const ImageBox& b) { return a.get() == b.get(); }

 private:
  static const ImageFields& Empty();
  std::unique_ptr<ImageFields> p_;
};

}  // namespace detail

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

  const std::string& MimeType() const { return image_.get().MimeType; }
  const std::string& Digest() const { return image_.get().Digest; }
  const std::string& Data() const { return image_.get().Data; }
  const std::string& Detail() const { return image_.get().Detail; }
  ImageFields& EditImage() { return image_.Edit(); }

  bool IsText() const { return Type == "text"; }

  friend bool operator==(const Block&, const Block&) = default;

 private:
  detail::ImageBox image_;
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
