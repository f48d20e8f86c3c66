/*
 * Turns a request's transcript and tool schemas into the values sent to the gateway, and those
 * values into ordered JSON. Messages encodes each transcript entry on its own and then pairs calls
 * with results over the finished list, since a partner may sit in another message. The Content
 * variant carries the chosen form from encoding to ToJson; its empty state means a call message
 * without text, which pairing may drop.
 */
#include "engine/model/wire/encode.h"

#include <set>
#include <utility>

#include "engine/conversation/message_json.h"

namespace brevon::wire {

namespace {

using conversation::Block;
using conversation::Message;
using platform::json::Ordered;

// Also true for an image without data, so such a message still takes the parts form, possibly with
// an empty list.
bool HasImageBlock(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (b.Type == "image") return true;
  }
  return false;
}

// Text stays empty so that ToJson writes no "text" key. The URL reads like
// "data:image/png;base64,QQ==".
OutboundPart ImagePart(const Block& b) {
  return OutboundPart{"image_url", "", OutboundImage{"data:" + b.MimeType() + ";base64," + b.Data(), b.Detail()}};
}

// Image blocks without data give nothing.
void AppendImageParts(const std::vector<Block>& blocks, std::vector<OutboundPart>& parts) {
  for (const Block& b : blocks) {
    if (b.Type == "image" && !b.Data().empty()) parts.push_back(ImagePart(b));
  }
}

// A lone text block becomes a plain string, any image forces the parts form, and everything else,
// an empty list included, goes out as stored blocks. In the parts form, blocks that are neither
// text nor image are left out.
OutboundContent EncodeContent(const std::vector<Block>& blocks) {
  if (blocks.size() == 1 && blocks[0].Type == "text") return blocks[0].Text;
  if (HasImageBlock(blocks)) {
    std::vector<OutboundPart> parts;
    for (const Block& b : blocks) {
      if (b.Type == "text") {
        parts.push_back(OutboundPart{"text", b.Text, std::nullopt});
      } else if (b.Type == "image" && !b.Data().empty()) {
        parts.push_back(ImagePart(b));
      }
    }
    return parts;
  }
  return blocks;
}

// Gives exactly one outbound message per transcript message. Calls take precedence over a result,
// and a result over ordinary content, whatever role the message had.
Outbound EncodeOne(const Message& m) {
  std::vector<std::string> texts;
  std::vector<OutboundCall> calls;
  bool is_result = false;
  std::string result_id, result_text;
  for (const Block& b : m.Content) {
    if (b.Type == "text") {
      texts.push_back(b.Text);
    } else if (b.Type == "tool_call") {
      calls.push_back(OutboundCall{b.CallID, "function", OutboundFunction{b.Name, b.Arguments}});
    } else if (b.Type == "tool_result") {
      // A later result of the same message replaces an earlier one.
      is_result = true;
      result_id = b.CallID;
      result_text = b.Text;
    }
  }

  Outbound out;
  // If the message also holds calls, its result is not sent. Such a call then survives pairing
  // only when another message carries a result with its id.
  if (is_result && calls.empty()) {
    out.Role = "tool";
    out.ToolCallID = result_id;
    if (!HasImageBlock(m.Content)) {
      out.Content = result_text;
      return out;
    }
    std::vector<OutboundPart> parts;
    // Only the result's text and the images go out; separate text blocks of the same message are
    // left out.
    if (!result_text.empty()) parts.push_back(OutboundPart{"text", result_text, std::nullopt});
    AppendImageParts(m.Content, parts);
    out.Content = std::move(parts);
    return out;
  }
  out.Role = m.Role;
  if (calls.empty()) {
    out.Content = EncodeContent(m.Content);
    return out;
  }
  out.ToolCalls = std::move(calls);
  // Without a text block Content stays in its empty state, which PairToolCalls tests for. A text
  // block holding "" still sets a string, so that message survives even when it loses all its
  // calls.
  if (!texts.empty()) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    out.Content = std::move(joined);
  }
  return out;
}

// Pairing goes by id only; a "tool" message without an id is always kept.
std::vector<Outbound> PairToolCalls(std::vector<Outbound> list) {
  std::set<std::string, std::less<>> result_ids;
  std::set<std::string, std::less<>> call_ids;
  // Both id sets must be complete before anything is removed, so order in the list does not
  // matter. One filtering pass is enough: a kept call has its id in both sets, and so does its
  // result. Empty result ids are not collected, so a call with an empty id is dropped.
  for (const Outbound& m : list) {
    if (m.Role == "tool" && !m.ToolCallID.empty()) result_ids.insert(m.ToolCallID);
    for (const OutboundCall& c : m.ToolCalls) call_ids.insert(c.ID);
  }
  std::vector<Outbound> out;
  out.reserve(list.size());
  for (Outbound& m : list) {
    if (m.Role == "tool" && !m.ToolCallID.empty() && !call_ids.contains(m.ToolCallID)) continue;
    if (!m.ToolCalls.empty()) {
      std::vector<OutboundCall> kept;
      for (OutboundCall& c : m.ToolCalls) {
        if (result_ids.contains(c.ID)) kept.push_back(std::move(c));
      }
      // Nothing is left to send: no answered call and no text. With text, the message stays as a
      // plain one, and its empty call list makes ToJson omit "tool_calls".
      if (kept.empty() && std::holds_alternative<std::monostate>(m.Content)) continue;
      m.ToolCalls = std::move(kept);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Parses the text so that it is nested as a JSON value instead of being sent as a quoted string.
platform::Result<Ordered> EmbedRaw(const std::string& raw) {
  auto v = platform::json::ParseOrdered(raw);
  if (!v) {
    return platform::Fail(
        platform::Error("json: error calling MarshalJSON for type json.RawMessage: " + v.error().message(), v.error()));
  }
  return std::move(*v);
}

}  // namespace

std::vector<Outbound> Messages(const Request& req) {
  std::vector<Outbound> list;
  list.reserve(req.Messages.size() + 1);
  if (!req.System.empty()) {
    Outbound sys;
    sys.Role = "system";
    sys.Content = req.System;
    list.push_back(std::move(sys));
  }
  for (const Message& m : req.Messages) list.push_back(EncodeOne(m));
  return PairToolCalls(std::move(list));
}

std::vector<OutboundTool> ToolDeclarations(const std::vector<ToolSchema>& tools) {
  std::vector<OutboundTool> out;
  out.reserve(tools.size());
  for (const ToolSchema& t : tools) {
    // The schema text is copied unchecked; invalid JSON shows up only when ToJson parses it.
    out.push_back(OutboundTool{"function", OutboundToolFunc{t.Name, t.Description, t.Parameters}});
  }
  return out;
}

platform::Result<Ordered> ToJson(const Outbound& m) {
  // Room for all four keys: a growing ordered object copies what it holds.
  Ordered o = Ordered::object();
  o.get_ref<Ordered::object_t&>().reserve(4);
  o["role"] = m.Role;
  if (const auto* s = std::get_if<std::string>(&m.Content)) {
    o["content"] = *s;
  } else if (const auto* parts = std::get_if<std::vector<OutboundPart>>(&m.Content)) {
    Ordered list = Ordered::array();
    for (const OutboundPart& p : *parts) {
      Ordered po;
      po["type"] = p.Type;
      if (!p.Text.empty()) po["text"] = p.Text;
      if (p.ImageURL) {
        Ordered img;
        img["url"] = p.ImageURL->URL;
        if (!p.ImageURL->Detail.empty()) img["detail"] = p.ImageURL->Detail;
        po["image_url"] = std::move(img);
      }
      list.push_back(std::move(po));
    }
    o["content"] = std::move(list);
  } else if (const auto* blocks = std::get_if<std::vector<Block>>(&m.Content)) {
    Ordered list = Ordered::array();
    for (const Block& b : *blocks) {
      auto bj = conversation::ToJson(b);
      // One block that cannot be encoded fails the whole message.
      if (!bj) return platform::Fail(bj.error());
      list.push_back(std::move(*bj));
    }
    o["content"] = std::move(list);
  } else {
    // The key is still written, with null, for a call message without text.
    o["content"] = nullptr;
  }
  if (!m.ToolCalls.empty()) {
    Ordered calls = Ordered::array();
    for (const OutboundCall& c : m.ToolCalls) {
      Ordered fn;
      fn["name"] = c.Function.Name;
      // Assigned as a string and not parsed, so {"path":"a"} goes out quoted and escaped, and
      // malformed arguments do not fail here.
      fn["arguments"] = c.Function.Arguments;
      Ordered co;
      co["id"] = c.ID;
      co["type"] = c.Type;
      co["function"] = std::move(fn);
      calls.push_back(std::move(co));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  return o;
}

platform::Result<Ordered> ToJson(const OutboundTool& t) {
  auto params = EmbedRaw(t.Function.Parameters);
  if (!params) return platform::Fail(params.error());
  Ordered fn;
  fn["name"] = t.Function.Name;
  fn["description"] = t.Function.Description;
  fn["parameters"] = std::move(*params);
  Ordered o;
  o["type"] = t.Type;
  o["function"] = std::move(fn);
  return o;
}

}  // namespace brevon::wire
