// JSON form of Block and Message, as stored in session files and sent to the
// gateway.
//
// Keys in field order, camelCase; every Block key but "type" is left out when
// its field is empty, "role" and "content" are always written, "source" and
// "steering" only when set. Arguments are embedded as a JSON value, not as a
// string. Write the result with platform::json::Encode, which turns invalid
// UTF-8 into \ufffd; nothing here throws.
//
// Reading is lenient where stored files need it: unknown keys are ignored, null leaves a field
// at its zero value (a null "content" is an empty list, null "arguments" are
// empty), keys match case-insensitively with an exact match winning, and a
// value of the wrong JSON type for a known key is an error.
#pragma once

#include <string>
#include <string_view>

#include "engine/conversation/message.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::conversation {

// Fails only when a block's Arguments are not empty and not valid JSON
// ("json: error calling MarshalJSON for type json.RawMessage: ..."). Invalid
// UTF-8 inside otherwise valid arguments is replaced, not refused.
platform::Result<platform::json::Ordered> ToJson(const Block& b);
platform::Result<platform::json::Ordered> ToJson(const Message& m);

// The arguments are kept as the compact encoding of the value read; an
// ordered value keeps their key order, a plain one sorts the keys. Where the
// text is at hand, KeepArgumentBytes (or ParseMessage) gives them their own
// bytes instead.
platform::Result<Block> BlockFromJson(const platform::json::Ordered& v);
platform::Result<Block> BlockFromJson(const platform::json::Value& v);
platform::Result<Message> MessageFromJson(const platform::json::Ordered& v);
platform::Result<Message> MessageFromJson(const platform::json::Value& v);

// One message to and from its JSON text. The written form embeds each
// block's arguments as their own bytes, compacted (platform/json/raw.h),
// where ToJson re-encodes a parsed value. Appending fails as ToJson does and
// then leaves `out` unchanged.
platform::Status AppendMessage(std::string& out, const Message& m);
platform::Result<std::string> EncodeMessage(const Message& m);
platform::Result<Message> ParseMessage(std::string_view text);

// Tool-call arguments are raw bytes that go back to the model: after `m`
// was decoded from `v`, the JSON text `text`, each block's arguments become
// their bytes as they stand in `text`.
void KeepArgumentBytes(std::string_view text, const platform::json::Value& v, Message& m);

}  // namespace brevon::conversation
