/*
 * Converts messages and blocks to JSON and back. Encoding has two routes, ToJson building a tree
 * and AppendMessage writing text straight into a string, and both put the keys in the same order
 * and leave out empty optional fields. Decoding runs one pair of templates over either tree type.
 * A tree does not keep the exact bytes of a tool call's arguments, so ParseMessage decodes first
 * and then copies those bytes back from the source text; a caller that parsed the text itself can
 * do the same through KeepArgumentBytes.
 */
#include "engine/conversation/message_json.h"

#include <utility>

#include "platform/json/fields.h"
#include "platform/json/raw.h"
#include "platform/text/utf8.h"

namespace brevon::conversation {

namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The raw arguments as a JSON value to embed. Model output may carry invalid
// UTF-8 inside strings; that is repaired rather than refused so that a
// conversation can always be stored.
Result<json::Ordered> RawValue(const std::string& raw) {
  // The text is tried as it stands first, so valid arguments are never altered by the repair.
  auto v = json::ParseOrdered(raw);
  if (v) return std::move(*v);
  if (!platform::utf8::Valid(raw)) {
    auto repaired = json::ParseOrdered(platform::utf8::ReplaceInvalid(raw));
    if (repaired) return std::move(*repaired);
  }
  // Reports the first parse's error, even when a repaired text was tried as well, so the message
  // speaks of the original bytes.
  return Fail(Error("json: error calling MarshalJSON for type json.RawMessage: " + v.error().message()));
}

template <class J>
Result<Block> DecodeBlock(const J& v) {
  Block b;
  // A JSON null decodes to an empty block and not to an error; DecodeMessage treats null the same
  // way.
  if (v.is_null()) return b;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "session.Block"));
  ImageFields img;
  if (auto st = json::ReadFields(v, "Block",
                                 {{"type", &b.Type},
                                  {"text", &b.Text},
                                  {"callId", &b.CallID},
                                  {"name", &b.Name},
                                  {"mimeType", &img.MimeType},
                                  {"digest", &img.Digest},
                                  {"data", &img.Data},
                                  {"detail", &img.Detail},
                                  {"isError", &b.IsError}});
      !st) {
    return Fail(st.error());
  }
  // EditImage allocates, so it is called only when some image field was set; other blocks keep
  // their null pointer.
  if (img != ImageFields{}) b.EditImage() = std::move(img);
  if (const J* args = json::Find(v, "arguments"); args && !args->is_null()) {
    // Re-encoding the tree gives equal JSON but may change its spacing; KeepBytes can restore the
    // original text afterwards.
    b.Arguments = json::Encode(*args);
  }
  return b;
}

template <class J>
Result<Message> DecodeMessage(const J& v) {
  Message m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Fail(json::ValueTypeError(v, "session.Message"));
  if (auto st = json::ReadFields(v, "Message", {{"role", &m.Role}}); !st) return Fail(st.error());
  if (const J* content = json::Find(v, "content"); content && !content->is_null()) {
    if (!content->is_array()) return Fail(json::FieldTypeError(*content, "Message", "content", "[]session.Block"));
    m.Content.reserve(content->size());
    for (const J& e : *content) {
      auto b = DecodeBlock(e);
      if (!b) return Fail(b.error());
      m.Content.push_back(std::move(*b));
    }
  }
  // Read after the content, so when both are wrong the error names the content and not the source.
  if (auto st = json::ReadFields(v, "Message", {{"source", &m.Source}, {"steering", &m.Steering}}); !st) {
    return Fail(st.error());
  }
  return m;
}

}  // namespace

Result<json::Ordered> ToJson(const Block& b) {
  json::Ordered o = json::Ordered::object();
  // Written even when empty, unlike the fields below. AppendBlock relies on the same rule for its
  // commas.
  o["type"] = b.Type;
  if (!b.Text.empty()) o["text"] = b.Text;
  if (!b.CallID.empty()) o["callId"] = b.CallID;
  if (!b.Name.empty()) o["name"] = b.Name;
  if (!b.Arguments.empty()) {
    auto args = RawValue(b.Arguments);
    if (!args) return Fail(args.error());
    o["arguments"] = std::move(*args);
  }
  if (b.IsError) o["isError"] = true;
  if (!b.MimeType().empty()) o["mimeType"] = b.MimeType();
  if (!b.Digest().empty()) o["digest"] = b.Digest();
  if (!b.Data().empty()) o["data"] = b.Data();
  if (!b.Detail().empty()) o["detail"] = b.Detail();
  return o;
}

Result<json::Ordered> ToJson(const Message& m) {
  json::Ordered o = json::Ordered::object();
  o["role"] = m.Role;
  json::Ordered content = json::Ordered::array();
  for (const Block& b : m.Content) {
    auto jb = ToJson(b);
    if (!jb) return Fail(jb.error());
    content.push_back(std::move(*jb));
  }
  o["content"] = std::move(content);
  if (!m.Source.empty()) o["source"] = m.Source;
  if (m.Steering) o["steering"] = true;
  return o;
}

Result<Block> BlockFromJson(const json::Ordered& v) { return DecodeBlock(v); }
Result<Block> BlockFromJson(const json::Value& v) { return DecodeBlock(v); }
Result<Message> MessageFromJson(const json::Ordered& v) { return DecodeMessage(v); }
Result<Message> MessageFromJson(const json::Value& v) { return DecodeMessage(v); }

namespace {

// Every key but an object's first follows a comma.
void AppendKey(std::string& out, std::string_view key) {
  // Looks at the last character, so out must not be empty; callers have already written the
  // opening brace.
  if (out.back() != '{') out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
}

void AppendText(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  AppendKey(out, key);
  json::AppendString(out, value);
}

Status AppendBlock(std::string& out, const Block& b) {
  out.push_back('{');
  AppendKey(out, "type");
  json::AppendString(out, b.Type);
  AppendText(out, "text", b.Text);
  AppendText(out, "callId", b.CallID);
  AppendText(out, "name", b.Name);
  if (!b.Arguments.empty()) {
    AppendKey(out, "arguments");
    // Works from the raw text without building a tree, unlike RawValue on the ToJson route.
    if (auto st = json::AppendCompact(out, b.Arguments); !st) {
      return Fail(Error("json: error calling MarshalJSON for type json.RawMessage: " + st.error().message()));
    }
  }
  // The literal comma is correct because the type key always comes before it.
  if (b.IsError) out.append(R"(,"isError":true)");
  AppendText(out, "mimeType", b.MimeType());
  AppendText(out, "digest", b.Digest());
  AppendText(out, "data", b.Data());
  AppendText(out, "detail", b.Detail());
  out.push_back('}');
  return {};
}

}  // namespace

Status AppendMessage(std::string& out, const Message& m) {
  // Marks where this message begins, so that a failing block cuts out back to what the caller had
  // passed in, with no half-written object left behind.
  const size_t start = out.size();
  out.append(R"({"role":)");
  json::AppendString(out, m.Role);
  out.append(R"(,"content":[)");
  for (size_t i = 0; i < m.Content.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto st = AppendBlock(out, m.Content[i]); !st) {
      out.resize(start);
      return st;
    }
  }
  out.push_back(']');
  AppendText(out, "source", m.Source);
  if (m.Steering) out.append(R"(,"steering":true)");
  out.push_back('}');
  return {};
}

Result<std::string> EncodeMessage(const Message& m) {
  std::string out;
  if (auto st = AppendMessage(out, m); !st) return Fail(st.error());
  return out;
}

namespace {

template <class J>
void KeepBytes(std::string_view text, const J& v, Message& m) {
  auto content_text = json::RawMember(text, "content");
  const J* content = json::Find(v, "content");
  if (!content_text || content == nullptr || !content->is_array()) return;
  auto blocks = json::RawElements(*content_text);
  // Blocks are paired by index, so a differing count means no pairing can be relied on.
  if (!blocks || blocks->size() != m.Content.size()) return;
  for (size_t i = 0; i < blocks->size(); ++i) {
    if (m.Content[i].Arguments.empty() || !(*content)[i].is_object()) continue;
    auto stored = json::RawMember((*blocks)[i], "arguments");
    const J* decoded = json::Find((*content)[i], "arguments");
    if (!stored || decoded == nullptr) continue;
    // Only bytes that say what the decoder read: a key repeated in another
    // letter case may have been taken instead.
    if (auto again = json::Parse(*stored); again && *again == json::Value(*decoded)) {
      // For example, arguments sent as {"a": 1} may have been decoded to {"a":1}; the two parse
      // equal, so the spaced form is put back.
      m.Content[i].Arguments = std::string(*stored);
    }
  }
}

}  // namespace

void KeepArgumentBytes(std::string_view text, const json::Value& v, Message& m) { KeepBytes(text, v, m); }

Result<Message> ParseMessage(std::string_view text) {
  auto v = json::ParseOrdered(text);
  if (!v) return Fail(v.error());
  auto m = DecodeMessage(*v);
  // Has to follow the decoding, because KeepBytes passes over blocks whose arguments are still
  // empty.
  if (m) KeepBytes(text, *v, *m);
  return m;
}

}  // namespace brevon::conversation
