/*
 * Turns parsed JSON into the structs for chat answers, model lists and decisions, with type
 * mismatches worded as Go's decoder words them. The exported decoders share one pattern: a null
 * document succeeds and changes nothing, a non-object fails, and otherwise the first bad field
 * ends the work, leaving earlier results in place. Chat decoding descends from document to choice
 * to tool calls. The chat result keeps pointers into the document instead of copies for some
 * parts, so the document must outlive it.
 */
#include "internal/llm/json_read.h"

#include <fmt/format.h>

namespace brevon::llm::detail {

namespace {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;
using platform::json::Find;
using platform::json::Value;

// `type` is the Go type name and goes into the message as given.
Error WrongType(const Value& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", platform::json::KindName(v), type));
}

// The value under `key` when present and not null.
const Value* Field(const Value& obj, std::string_view key) {
  // Folding null into absent lets callers test one pointer, and either way the target keeps the
  // value it had.
  const Value* v = Find(obj, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// Appends to `out` without clearing it. When an element fails, the calls read before it stay in
// `out`.
Status DecodeCalls(const Value& obj, std::string_view key, std::vector<ToolCallIn>& out) {
  const Value* list = Field(obj, key);
  if (list == nullptr) return Ok();
  if (!list->is_array()) return Fail(WrongType(*list, "[]llm.toolCall"));
  for (const Value& c : *list) {
    ToolCallIn call;
    // A null element still becomes a default call, so [null, {...}] yields two entries and
    // positions match the array.
    if (!c.is_null()) {
      if (!c.is_object()) return Fail(WrongType(c, "llm.toolCall"));
      if (auto st = platform::json::ReadInt(c, "index", call.index); !st) return st;
      if (auto st = platform::json::ReadString(c, "id", call.id); !st) return st;
      if (const Value* fn = Field(c, "function")) {
        if (!fn->is_object()) return Fail(WrongType(*fn, "llm.toolFunction"));
        if (auto st = platform::json::ReadString(*fn, "name", call.name); !st) return st;
        if (auto st = platform::json::ReadString(*fn, "arguments", call.arguments); !st) return st;
      }
    }
    out.push_back(std::move(call));
  }
  return Ok();
}

// `message` and `delta` are read independently, so a choice may carry either, both or neither. A
// null choice keeps its defaults.
Status DecodeChoice(const Value& c, ChoiceIn& out) {
  if (c.is_null()) return Ok();
  if (!c.is_object()) return Fail(WrongType(c, "llm.chatChoice"));
  if (const Value* m = Field(c, "message")) {
    if (!m->is_object()) return Fail(WrongType(*m, "llm.chatMessage"));
    out.message = m;
    // Find, not Field: a null content stays a pointer to a null value, distinct from an absent
    // key.
    out.content = Find(*m, "content");
    if (auto st = DecodeCalls(*m, "tool_calls", out.tool_calls); !st) return st;
  }
  if (const Value* d = Field(c, "delta")) {
    if (!d->is_object()) return Fail(WrongType(*d, "llm.chatDelta"));
    if (auto st = platform::json::ReadString(*d, "content", out.delta_content); !st) return st;
    if (auto st = platform::json::ReadString(*d, "reasoning", out.delta_reasoning); !st) return st;
    if (auto st = platform::json::ReadString(*d, "reasoning_content", out.delta_reasoning_content); !st) return st;
    if (auto st = DecodeCalls(*d, "tool_calls", out.delta_tool_calls); !st) return st;
  }
  return platform::json::ReadString(c, "finish_reason", out.finish_reason);
}

}  // namespace

// Expects a fresh `out`: nothing is reset here, and tool calls would be appended to those already
// present.
Status DecodeChat(const Value& doc, ChatIn& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(WrongType(doc, "llm.chatResponse"));
  out.error = Find(doc, "error");
  if (const Value* choices = Field(doc, "choices")) {
    if (!choices->is_array()) return Fail(WrongType(*choices, "[]llm.chatChoice"));
    // Sized up front so that entry i belongs to array element i, null elements included.
    out.choices.resize(choices->size());
    for (size_t i = 0; i < choices->size(); ++i) {
      if (auto st = DecodeChoice((*choices)[i], out.choices[i]); !st) return st;
    }
  }
  // Only the outer kind is checked; the values inside are left to whoever reads `usage`.
  if (const Value* usage = Field(doc, "usage")) {
    if (!usage->is_object()) return Fail(WrongType(*usage, "map[string]interface {}"));
    out.usage = usage;
  }
  return Ok();
}

// A missing or null `data` is an empty list, not an error. Cards are appended to `out`.
Status DecodeModelList(const Value& doc, std::vector<ModelCard>& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(WrongType(doc, "llm.modelList"));
  const Value* data = Field(doc, "data");
  if (data == nullptr) return Ok();
  if (!data->is_array()) return Fail(WrongType(*data, "[]llm.ModelCard"));
  for (const Value& c : *data) {
    ModelCard card;
    // As with tool calls, a null element still gives a card, with default fields.
    if (!c.is_null()) {
      if (!c.is_object()) return Fail(WrongType(c, "llm.ModelCard"));
      if (auto st = platform::json::ReadString(c, "id", card.ID); !st) return st;
      if (auto st = platform::json::ReadString(c, "description", card.Description); !st) return st;
      if (auto st = platform::json::ReadInt(c, "context_window", card.ContextWindow); !st) return st;
      if (auto st = platform::json::ReadInt(c, "max_output_tokens", card.MaxOutputTokens); !st) return st;
    }
    out.push_back(std::move(card));
  }
  return Ok();
}

// Checks JSON types only, so the range of `confidence` and the wording of `decision` and `risk`
// are not judged here. A bad `confidence` fails with `Decision` already set.
Status DecodeDecision(const Value& doc, DecisionResponse& out) {
  if (doc.is_null()) return Ok();
  if (!doc.is_object()) return Fail(WrongType(doc, "llm.DecisionResponse"));
  if (auto st = platform::json::ReadString(doc, "decision", out.Decision); !st) return st;
  if (auto st = platform::json::ReadFloat(doc, "confidence", out.Confidence); !st) return st;
  if (auto st = platform::json::ReadString(doc, "risk", out.Risk); !st) return st;
  return platform::json::ReadBool(doc, "authorized", out.Authorized);
}

}  // namespace brevon::llm::detail
